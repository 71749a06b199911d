#include "lumo/task/thread_task_controller.h"

#include "lumo/task/platform_thread.h"

namespace lumo::internal {

// static
std::unique_ptr<ThreadTaskController> ThreadTaskController::CreateUnbound() {
  return std::make_unique<ThreadTaskController>();
}

ThreadTaskController::ThreadTaskController() = default;

ThreadTaskController::~ThreadTaskController() {
  bound_.store(false, std::memory_order_release);
  pump_.reset();
}

void ThreadTaskController::SetSequencedTaskSource(SequencedTaskSource* source) {
  source_ = source;
}

void ThreadTaskController::BindToCurrentThreadWithEventPump(
    std::unique_ptr<EventPump> pump) {
  thread_id_ = PlatformThread::GetCurrentId();
  pump_ = std::move(pump);
  RunLoop::RegisterDelegateForCurrentThread(this);
  bound_.store(true, std::memory_order_release);
  // Tasks posted before binding skipped their wake-up.
  pump_->WakeUpForWork();
}

void ThreadTaskController::SetWorkBatchSize(unsigned int size) {
  work_batch_size_ = size == 0 ? 1 : size;
}

void ThreadTaskController::ScheduleWork() {
  if (bound_.load(std::memory_order_acquire)) pump_->WakeUpForWork();
}

EventPump::Delegate::NextWorkInfo ThreadTaskController::DoWork() {
  // One clock read serves the whole batch. While only immediate tasks wait,
  // the choice of the next task does not depend on the time: the read is
  // left for the moment a delayed task waits or the pump is about to sleep
  // (a stream of immediate tasks would otherwise pay for it on every pass).
  // Until read, `now` is zero, before every run time: a delayed task posted
  // by the batch is not taken as due before the next pass.
  bool clock_read = source_->HasDelayedTasks();
  absl::Duration now = clock_read ? SchedulingClockNow() : absl::ZeroDuration();
  for (unsigned int i = 0; i < work_batch_size_; ++i) {
    std::optional<PendingTask> task = source_->SelectNextTask(now);
    if (!task) break;
    // Runs and destroys the task; an empty closure is skipped.
    task->Run();
    source_->DidRunTask();
    if (quit_) break;
  }
  if (quit_)
    return {absl::InfiniteDuration(), clock_read ? now : SchedulingClockNow()};
  if (!clock_read && source_->HasDelayedTasks()) {
    now = SchedulingClockNow();
    clock_read = true;
  }
  absl::Duration delay = source_->DelayTillNextTask(now);
  if (delay == absl::ZeroDuration()) return {absl::ZeroDuration(), now};
  if (!clock_read && delay == absl::InfiniteDuration()) {
    return {absl::InfiniteDuration(), SchedulingClockNow()};
  }
  // The pump is going to sleep. The tasks above took time: it measures its
  // sleep from the clock as it is now, or every delayed task would fire late
  // by their run time.
  const absl::Duration after = SchedulingClockNow();
  if (after != now) delay = source_->DelayTillNextTask(after);
  if (delay == absl::InfiniteDuration()) {
    return {absl::InfiniteDuration(), after};
  }
  if (delay == absl::ZeroDuration()) return {absl::ZeroDuration(), after};
  return {after + delay, after};
}

bool ThreadTaskController::DoIdleWork() {
  if (source_->OnSystemIdle()) {
    pump_->WakeUpForWork();
    return true;
  }
  return false;
}

void ThreadTaskController::BeforeWait() {}

void ThreadTaskController::Run() {
  if (!bound_.load(std::memory_order_relaxed)) return;
  // Each Run() starts unquit and gives the enclosing Run() its own state
  // back, so quitting a nested loop leaves the outer one running.
  const bool outer_quit = quit_;
  quit_ = false;
  pump_->Run(this);
  quit_ = outer_quit;
}

void ThreadTaskController::Quit() {
  quit_ = true;
  if (bound_.load(std::memory_order_relaxed)) pump_->Quit();
}

}  // namespace lumo::internal
