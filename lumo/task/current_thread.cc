/*
 * Captures the calling thread's task manager in a small value object and forwards libuv requests
 * to that manager's pump.
 */
#include "lumo/task/current_thread.h"

#include "lumo/task/event_pump_io_libuv.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace lumo {

using internal::ThreadTaskManagerImpl;

CurrentThread CurrentThread::Get() {
  // The captured pointer is null on a thread without a manager; IsSet() makes the same lookup to
  // tell.
  return CurrentThread(ThreadTaskManagerImpl::GetCurrent());
}

bool CurrentThread::IsSet() {
  return ThreadTaskManagerImpl::GetCurrent() != nullptr;
}

bool CurrentThread::IsBoundToCurrentThread() const {
  // The null test is needed because a thread without a manager would otherwise match a null
  // capture: null equals null.
  return manager_ != nullptr && manager_ == ThreadTaskManagerImpl::GetCurrent();
}

CurrentIOThread CurrentIOThread::Get() {
  return CurrentIOThread(ThreadTaskManagerImpl::GetCurrent());
}

bool CurrentIOThread::IsSet() {
  ThreadTaskManagerImpl* manager = ThreadTaskManagerImpl::GetCurrent();
  return manager != nullptr && manager->IsType(EventPumpType::kIO);
}

bool CurrentIOThread::IsBoundToCurrentThread() const {
  return manager_ != nullptr && manager_ == ThreadTaskManagerImpl::GetCurrent();
}

uv_loop_t* CurrentIOThread::GetUVLoop() const { return manager_->GetUVLoop(); }

void CurrentIOThread::SetHandleRequestRecord(
    uv_handle_t* handle, std::unique_ptr<UVHandleRequestRecord> record) {
  manager_->GetEventPumpLibUV()->SetHandleRequestRecord(handle,
                                                        std::move(record));
}

}  // namespace lumo
