/*
 * Alternates delegate work with sleeping on an auto-reset event, where a signal sent while tasks
 * run stays set, so the next wait returns at once and the wake-up is not lost.
 */
#include "lumo/task/event_pump_default.h"

namespace lumo {

EventPumpDefault::EventPumpDefault()
    : event_(Event::ResetPolicy::kAutomatic, Event::InitState::kNotSignaled) {}

EventPumpDefault::~EventPumpDefault() = default;

void EventPumpDefault::Run(Delegate* delegate) {
  const bool outer_keep_running = keep_running_;
  keep_running_ = true;
  for (;;) {
    Delegate::NextWorkInfo info = delegate->DoWork();
    const bool immediate = info.next_run_time == absl::ZeroDuration();
    // A task may have called Quit(), which signals nothing, so the flag is read before going on.
    if (!keep_running_) break;
    if (immediate) continue;

    const bool more = delegate->DoIdleWork();
    if (!keep_running_) break;
    if (more) continue;

    delegate->BeforeWait();
    if (info.next_run_time == absl::InfiniteDuration()) {
      event_.Wait();
    } else {
      // With recent_now at 100 ms and next_run_time at 130 ms the wait is 30 ms; the other way
      // round the task is overdue and the wait is zero.
      absl::Duration limit = info.recent_now < info.next_run_time
                                 ? info.next_run_time - info.recent_now
                                 : absl::ZeroDuration();
      event_.WaitWithTimeout(limit);
    }
  }
  keep_running_ = outer_keep_running;
}

void EventPumpDefault::WakeUpForWork() { event_.Signal(); }

void EventPumpDefault::Quit() { keep_running_ = false; }

}  // namespace lumo
