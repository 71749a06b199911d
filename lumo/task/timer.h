#ifndef LUMO_TASK_TIMER_H_
#define LUMO_TASK_TIMER_H_

#include <memory>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/base/source_location.h"
#include "lumo/task/callback.h"

namespace lumo {

namespace internal {

class TimerBase;

// The object a timer posts. The posted closure owns it; the timer only
// points at it weakly. Abandoning the task cuts its link to the timer, so
// the closure later runs and does nothing: nothing queued is ever cancelled.
class LUMO_EXPORT BaseTimerTaskInternal {
 public:
  explicit BaseTimerTaskInternal(TimerBase* timer) : timer_(timer) {}
  BaseTimerTaskInternal(const BaseTimerTaskInternal&) = delete;
  BaseTimerTaskInternal& operator=(const BaseTimerTaskInternal&) = delete;

  void Run();
  void Abandon() { timer_ = nullptr; }

 private:
  TimerBase* timer_;
};

// Runs a user task after a delay on the thread that started the timer, by
// posting delayed tasks to that thread's default runner. A timer belongs to
// one thread: start, reset, stop and destroy it there (a thread with a bound
// task manager); its task runs there. Nothing in it is locked.
class LUMO_EXPORT TimerBase {
 public:
  TimerBase();
  TimerBase(const SourceLocation& posted_from, absl::Duration delay);
  TimerBase(const TimerBase&) = delete;
  TimerBase& operator=(const TimerBase&) = delete;
  // A queued task of a destroyed timer does nothing.
  virtual ~TimerBase();

  // Marks the timer stopped; the queued task, if any, stays and does nothing
  // when it runs unless the timer is reset first. Posts nothing.
  virtual void Stop();

  // Restarts the countdown from now with the current delay. A queued task
  // due no later than the new deadline is kept (it fires, then posts once
  // for the rest of the time); otherwise a new task is posted.
  virtual void Reset();

  bool IsRunning() const { return is_running_; }
  absl::Duration GetCurrentDelay() const { return delay_; }

 protected:
  void StartInternal(const SourceLocation& posted_from, absl::Duration delay);
  void PostNewScheduledTask(absl::Duration delay);

 private:
  friend class BaseTimerTaskInternal;

  virtual void OnStop() = 0;
  virtual void RunUserTask() = 0;

  void AbandonScheduledTask();
  void RunScheduledTask();

  std::weak_ptr<BaseTimerTaskInternal> scheduled_task_;
  SourceLocation posted_from_;
  absl::Duration delay_;
  // Scheduling-clock time the queued task was posted for; zero for no delay.
  absl::Duration scheduled_run_time_;
  // Scheduling-clock time the user task should run; zero for "at once".
  absl::Duration desired_run_time_;
  bool is_running_ = false;
};

}  // namespace internal

// Runs its task once, `delay` after Start() (or the last Reset()). Inside the
// task IsRunning() is false and Start() may arm the timer again.
class LUMO_EXPORT OneShotTimer : public internal::TimerBase {
 public:
  OneShotTimer();
  ~OneShotTimer() override;

  // Replaces the user task (the old one dies unrun) and starts the countdown.
  void Start(const SourceLocation& posted_from, absl::Duration delay,
             OnceClosure user_task);

  // A timer without a user task (never started, or already fired) has
  // nothing to run and stays stopped.
  void Reset() override;

 private:
  void OnStop() override {}
  void RunUserTask() override;

  OnceClosure user_task_;
};

// Runs its task every `delay`, measured from the start of each run. Stop()
// inside the task prevents the next run.
class LUMO_EXPORT RepeatingTimer : public internal::TimerBase {
 public:
  RepeatingTimer();
  ~RepeatingTimer() override;

  void Start(const SourceLocation& posted_from, absl::Duration delay,
             RepeatingClosure user_task);

  void Reset() override;

 private:
  void OnStop() override {}
  void RunUserTask() override;

  RepeatingClosure user_task_;
};

}  // namespace lumo

#endif  // LUMO_TASK_TIMER_H_
