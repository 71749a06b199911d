#ifndef LUMO_TASK_THREAD_TASK_CONTROLLER_H_
#define LUMO_TASK_THREAD_TASK_CONTROLLER_H_

#include <atomic>
#include <memory>

#include "lumo/base/export.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/sequenced_task_source.h"

namespace lumo::internal {

// Sits between a thread's pump and its task source: the pump calls DoWork(),
// which takes tasks from the source and runs them. It is also the thread's
// run-loop delegate. ScheduleWork() is thread-safe; everything else runs on
// the bound thread.
class LUMO_EXPORT ThreadTaskController : public EventPump::Delegate,
                                         public RunLoop::Delegate {
 public:
  static std::unique_ptr<ThreadTaskController> CreateUnbound();

  ThreadTaskController();
  ThreadTaskController(const ThreadTaskController&) = delete;
  ThreadTaskController& operator=(const ThreadTaskController&) = delete;
  ~ThreadTaskController() override;

  void SetSequencedTaskSource(SequencedTaskSource* source);
  // Installs `pump` and registers this controller as the calling thread's
  // run-loop delegate; then wakes the pump so that tasks posted earlier are
  // picked up by the first pass.
  void BindToCurrentThreadWithEventPump(std::unique_ptr<EventPump> pump);
  // A size of 0 is taken as 1: a pass that runs nothing while work waits
  // would spin forever.
  void SetWorkBatchSize(unsigned int size);
  unsigned int work_batch_size() const { return work_batch_size_; }
  // Wakes the pump once bound; does nothing before. Thread-safe.
  void ScheduleWork();
  EventPump* GetBoundMessagePump() const { return pump_.get(); }

 private:
  // EventPump::Delegate:
  NextWorkInfo DoWork() override;
  bool DoIdleWork() override;
  void BeforeWait() override;

  // RunLoop::Delegate:
  void Run() override;
  void Quit() override;

  unsigned int thread_id_ = 0;
  SequencedTaskSource* source_ = nullptr;
  // Published after `pump_` is installed, for ScheduleWork() on other threads.
  std::atomic<bool> bound_{false};
  std::unique_ptr<EventPump> pump_;
  unsigned int work_batch_size_ = 1;
  bool quit_ = false;
};

}  // namespace lumo::internal

#endif  // LUMO_TASK_THREAD_TASK_CONTROLLER_H_
