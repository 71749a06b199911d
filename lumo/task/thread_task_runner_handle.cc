/*
 * Makes a thread's default runner findable through a thread-local slot that points at the handle;
 * the handle holds the runner, so Get() works only while the registered handle lives.
 */
#include "lumo/task/thread_task_runner_handle.h"

#include "lumo/task/internal/thread_slots.h"

namespace lumo {

ThreadTaskRunnerHandle::ThreadTaskRunnerHandle(
    std::shared_ptr<SingleThreadTaskRunner> task_runner)
    : task_runner_(std::move(task_runner)) {
  internal::CurrentTaskRunnerHandleSlot().Set(this);
}

ThreadTaskRunnerHandle::~ThreadTaskRunnerHandle() {
  ThreadLocalStorage::Slot& slot = internal::CurrentTaskRunnerHandleSlot();
  // A later handle may have taken the slot, and its registration must survive this one.
  if (slot.Get() == this) slot.Set(nullptr);
}

const std::shared_ptr<SingleThreadTaskRunner>& ThreadTaskRunnerHandle::Get() {
  return static_cast<ThreadTaskRunnerHandle*>(
             internal::CurrentTaskRunnerHandleSlot().Get())
      ->task_runner_;
}

bool ThreadTaskRunnerHandle::IsSet() {
  return internal::CurrentTaskRunnerHandleSlot().Get() != nullptr;
}

}  // namespace lumo
