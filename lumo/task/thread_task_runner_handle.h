#ifndef LUMO_TASK_THREAD_TASK_RUNNER_HANDLE_H_
#define LUMO_TASK_THREAD_TASK_RUNNER_HANDLE_H_

#include <memory>

#include "lumo/base/export.h"
#include "lumo/task/task_runner.h"

namespace lumo {

// Registers a thread's default task runner, so code running there can find
// it with Get(). Made by the thread's task manager when it binds; used on
// that thread only.
class LUMO_EXPORT ThreadTaskRunnerHandle {
 public:
  // Registers this handle for the calling thread, replacing any earlier one.
  explicit ThreadTaskRunnerHandle(
      std::shared_ptr<SingleThreadTaskRunner> task_runner);
  ThreadTaskRunnerHandle(const ThreadTaskRunnerHandle&) = delete;
  ThreadTaskRunnerHandle& operator=(const ThreadTaskRunnerHandle&) = delete;
  // Clears the registration if this handle is the registered one.
  ~ThreadTaskRunnerHandle();

  // The calling thread's runner. Only valid when IsSet().
  static const std::shared_ptr<SingleThreadTaskRunner>& Get();
  static bool IsSet();

 private:
  std::shared_ptr<SingleThreadTaskRunner> task_runner_;
};

}  // namespace lumo

#endif  // LUMO_TASK_THREAD_TASK_RUNNER_HANDLE_H_
