/*
 * Runs user tasks after a delay by posting closures to the thread's default runner. Start() stores
 * the user task and goes through StartInternal() to the base Reset(), which keeps the queued
 * closure or posts a new one. When the closure fires, RunScheduledTask() either posts the
 * remaining time or runs the user task. A timer is linked to one queued closure at most; replaced
 * ones stay queued but have lost their link.
 */
#include "lumo/task/timer.h"

#include "lumo/task/task_queue.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {
namespace internal {

void BaseTimerTaskInternal::Run() {
  if (timer_ == nullptr) return;
  TimerBase* timer = timer_;
  // Both links are cut before the timer is called. The running closure still owns this object, so
  // a Reset() from the user task would otherwise take it for a queued one and post nothing. The
  // timer may also be destroyed during the call, so it is not touched afterwards.
  timer->scheduled_task_.reset();
  timer_ = nullptr;
  timer->RunScheduledTask();
}

TimerBase::TimerBase() : TimerBase(SourceLocation(), absl::ZeroDuration()) {}

TimerBase::TimerBase(const SourceLocation& posted_from, absl::Duration delay)
    : posted_from_(posted_from),
      delay_(delay),
      scheduled_run_time_(absl::ZeroDuration()),
      desired_run_time_(absl::ZeroDuration()) {}

TimerBase::~TimerBase() { AbandonScheduledTask(); }

void TimerBase::Stop() {
  is_running_ = false;
  OnStop();
}

void TimerBase::Reset() {
  if (scheduled_task_.expired()) {
    PostNewScheduledTask(delay_);
    return;
  }
  desired_run_time_ = delay_ > absl::ZeroDuration()
                          ? SchedulingClockNow() + delay_
                          : absl::ZeroDuration();
  // Say a task is queued for 100 ms. A reset at 40 ms with a 100 ms delay wants 140, so the task
  // is kept and later posts the remaining 40. With a 20 ms delay it wants 60, so the task is
  // replaced.
  if (desired_run_time_ >= scheduled_run_time_) {
    // The queued task comes no later than needed; when it fires early it
    // posts the remainder.
    is_running_ = true;
    return;
  }
  AbandonScheduledTask();
  PostNewScheduledTask(delay_);
}

void TimerBase::StartInternal(const SourceLocation& posted_from,
                              absl::Duration delay) {
  // A kept task still carries the location it was posted with; the new one shows up from the next
  // post on.
  posted_from_ = posted_from;
  delay_ = delay;
  Reset();
}

void TimerBase::PostNewScheduledTask(absl::Duration delay) {
  is_running_ = true;
  auto task = std::make_shared<BaseTimerTaskInternal>(this);
  scheduled_task_ = task;
  const std::shared_ptr<SingleThreadTaskRunner>& runner =
      ThreadTaskRunnerHandle::Get();
  if (delay > absl::ZeroDuration()) {
    runner->PostDelayedTask(
        posted_from_, [task = std::move(task)] { task->Run(); }, delay);
    scheduled_run_time_ = desired_run_time_ = SchedulingClockNow() + delay;
  } else {
    runner->PostTask(posted_from_, [task = std::move(task)] { task->Run(); });
    // The two times start out equal, so unless a reset moves the deadline, the first firing runs
    // the user task.
    scheduled_run_time_ = desired_run_time_ = absl::ZeroDuration();
  }
}

void TimerBase::AbandonScheduledTask() {
  if (std::shared_ptr<BaseTimerTaskInternal> task = scheduled_task_.lock()) {
    task->Abandon();
    scheduled_task_.reset();
  }
}

void TimerBase::RunScheduledTask() {
  if (!is_running_) return;
  if (desired_run_time_ > scheduled_run_time_) {
    absl::Duration now = SchedulingClockNow();
    // If the later deadline has already passed because the thread was busy, the user task runs
    // now.
    if (desired_run_time_ > now) {
      PostNewScheduledTask(desired_run_time_ - now);
      return;
    }
  }
  RunUserTask();
}

}  // namespace internal

OneShotTimer::OneShotTimer() = default;
OneShotTimer::~OneShotTimer() = default;

void OneShotTimer::Start(const SourceLocation& posted_from,
                         absl::Duration delay, OnceClosure user_task) {
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void OneShotTimer::Reset() {
  if (!user_task_) {
    Stop();
    return;
  }
  TimerBase::Reset();
}

void OneShotTimer::RunUserTask() {
  OnceClosure task = std::move(user_task_);
  // A moved-from closure is not relied on to be empty, and Reset() tests this member.
  user_task_ = nullptr;
  Stop();
  // The timer may be restarted or destroyed by the task.
  if (task) std::move(task)();
}

RepeatingTimer::RepeatingTimer() = default;
RepeatingTimer::~RepeatingTimer() = default;

void RepeatingTimer::Start(const SourceLocation& posted_from,
                           absl::Duration delay, RepeatingClosure user_task) {
  user_task_ = std::move(user_task);
  StartInternal(posted_from, delay);
}

void RepeatingTimer::Reset() {
  if (!user_task_) {
    Stop();
    return;
  }
  TimerBase::Reset();
}

void RepeatingTimer::RunUserTask() {
  // The copy keeps the closure alive if the task restarts or destroys the timer. Posting first
  // lets a Stop() inside the task disarm the run already queued.
  RepeatingClosure task = user_task_;
  PostNewScheduledTask(GetCurrentDelay());
  task();
}

}  // namespace lumo
