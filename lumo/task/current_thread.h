#ifndef LUMO_TASK_CURRENT_THREAD_H_
#define LUMO_TASK_CURRENT_THREAD_H_

#include <uv.h>

#include <memory>

#include "lumo/base/export.h"
#include "lumo/task/uv_handle_request_record.h"

namespace lumo {

namespace internal {
class ThreadTaskManagerImpl;
}

// The calling thread's task manager, captured when Get() is called. A small
// copyable value; use it on the thread that got it.
class LUMO_EXPORT CurrentThread {
 public:
  static CurrentThread Get();
  // Whether the calling thread has a bound task manager.
  static bool IsSet();

  // Whether the captured manager is the calling thread's current one.
  bool IsBoundToCurrentThread() const;

 protected:
  explicit CurrentThread(internal::ThreadTaskManagerImpl* manager)
      : manager_(manager) {}

  internal::ThreadTaskManagerImpl* manager_;
};

// The current thread's manager when the thread is an IO thread (its pump
// runs libuv). Sockets create their handles on GetUVLoop() and hand the
// requests of closing handles to SetHandleRequestRecord().
class LUMO_EXPORT CurrentIOThread {
 public:
  static CurrentIOThread Get();
  // Whether the calling thread has a bound manager with a libuv pump.
  static bool IsSet();

  bool IsBoundToCurrentThread() const;

  // The thread's libuv loop. Only valid on an IO thread (IsSet()).
  uv_loop_t* GetUVLoop() const;

  // Keeps `record` until the close callback of `handle` (see
  // UVHandleCloseCallbackDeleteWithRequestRecord). Only valid on an IO
  // thread.
  void SetHandleRequestRecord(uv_handle_t* handle,
                              std::unique_ptr<UVHandleRequestRecord> record);

 private:
  explicit CurrentIOThread(internal::ThreadTaskManagerImpl* manager)
      : manager_(manager) {}

  internal::ThreadTaskManagerImpl* manager_;
};

}  // namespace lumo

#endif  // LUMO_TASK_CURRENT_THREAD_H_
