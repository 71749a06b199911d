#ifndef LUMO_TASK_THREAD_TASK_MANAGER_H_
#define LUMO_TASK_THREAD_TASK_MANAGER_H_

#include <memory>

#include "lumo/base/export.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/task_runner.h"

namespace lumo {

// Watches tasks run. Managers accept observers but never call them.
class LUMO_EXPORT TaskObserver {
 public:
  virtual ~TaskObserver() = default;
  virtual void WillProcessTask(const SourceLocation& posted_from) = 0;
  virtual void DidProcessTask(const SourceLocation& posted_from) = 0;
};

// What makes a thread a task thread: it owns the thread's task queue, its
// event pump and the controller that drives the pump. Made unbound on any
// thread; BindToCurrentThreadWithEventPump() then ties it to the thread that
// runs its tasks. GetTaskRunner() is thread-safe; everything else runs on the
// bound thread.
class LUMO_EXPORT ThreadTaskManager {
 public:
  virtual ~ThreadTaskManager() = default;

  // The queue's default runner; posts are accepted (and queued) from Init on.
  virtual std::shared_ptr<SingleThreadTaskRunner> GetTaskRunner() = 0;
  // Installs `pump` (not null) and makes the calling thread the one that
  // runs the tasks. Tasks posted before binding run after it, in order.
  virtual void BindToCurrentThreadWithEventPump(
      std::unique_ptr<EventPump> pump) = 0;
  virtual std::shared_ptr<SequencedTaskRunner>
  GetTaskRunnerForCurrentTask() = 0;
  // How many tasks one pass of the pump runs before it returns to its own
  // events (libuv IO). Sizes below 1 are taken as 1.
  virtual void SetWorkBatchSize(int size) = 0;
  virtual void AddTaskObserver(TaskObserver* observer) = 0;
  virtual void RemoveTaskObserver(TaskObserver* observer) = 0;
};

// A manager with its queue and default runner, bound to no thread yet.
LUMO_EXPORT std::shared_ptr<ThreadTaskManager> CreateUnboundThreadTaskManager();

}  // namespace lumo

#endif  // LUMO_TASK_THREAD_TASK_MANAGER_H_
