#ifndef LUMO_TASK_THREAD_TASK_MANAGER_IMPL_H_
#define LUMO_TASK_THREAD_TASK_MANAGER_IMPL_H_

#include <uv.h>

#include <memory>

#include "lumo/base/export.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/sequenced_task_source.h"
#include "lumo/task/task_queue.h"
#include "lumo/task/thread_task_controller.h"
#include "lumo/task/thread_task_manager.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {

class EventPumpIOLibUV;

namespace internal {

// The thread task manager: owns the queue (the queue's only owner), the
// controller and, through it, the pump. Always owned by a std::shared_ptr.
// Destroy it on its bound thread: its queued tasks die there, unrun.
class LUMO_EXPORT ThreadTaskManagerImpl
    : public std::enable_shared_from_this<ThreadTaskManagerImpl>,
      public ThreadTaskManager,
      public SequencedTaskSource {
 public:
  // A manager without a queue; Init() must run before anything else.
  static std::shared_ptr<ThreadTaskManagerImpl> CreateUnbound();
  // The manager bound to the calling thread, or null.
  static ThreadTaskManagerImpl* GetCurrent();

  explicit ThreadTaskManagerImpl(
      std::unique_ptr<ThreadTaskController> controller);
  ThreadTaskManagerImpl(const ThreadTaskManagerImpl&) = delete;
  ThreadTaskManagerImpl& operator=(const ThreadTaskManagerImpl&) = delete;
  // Destroys, in order, the runner handle, the queue with every task still
  // in it, and the controller with the pump.
  ~ThreadTaskManagerImpl() override;

  // Makes the queue and its default runner. Throws std::bad_weak_ptr when
  // the manager is not owned by a std::shared_ptr.
  void Init();

  // ThreadTaskManager:
  std::shared_ptr<SingleThreadTaskRunner> GetTaskRunner() override;
  void BindToCurrentThreadWithEventPump(
      std::unique_ptr<EventPump> pump) override;
  std::shared_ptr<SequencedTaskRunner> GetTaskRunnerForCurrentTask() override;
  void SetWorkBatchSize(int size) override;
  void AddTaskObserver(TaskObserver* observer) override {}
  void RemoveTaskObserver(TaskObserver* observer) override {}

  // SequencedTaskSource:
  std::optional<PendingTask> SelectNextTask(absl::Duration now) override;
  void DidRunTask() override {}
  absl::Duration DelayTillNextTask(absl::Duration now) override;
  bool OnSystemIdle() override { return false; }
  bool HasDelayedTasks() const override {
    return task_queue_->HasDelayedTasks();
  }

  // Wakes the bound pump. Thread-safe.
  void ScheduleWork();

  bool IsType(EventPumpType type) const;
  // Only valid when IsType(EventPumpType::kIO).
  EventPumpIOLibUV* GetEventPumpLibUV() const;
  uv_loop_t* GetUVLoop() const;

  ThreadTaskController* controller() const { return controller_.get(); }
  TaskQueue* task_queue() const { return task_queue_.get(); }

 private:
  std::unique_ptr<ThreadTaskController> controller_;
  std::shared_ptr<TaskQueue> task_queue_;
  std::unique_ptr<ThreadTaskRunnerHandle> task_runner_handle_;
};

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_TASK_THREAD_TASK_MANAGER_IMPL_H_
