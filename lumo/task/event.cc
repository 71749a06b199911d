#include "lumo/task/event.h"

#include <chrono>

namespace lumo {

namespace {
constexpr absl::Duration kUnboundedWait = absl::Hours(24 * 365 * 100);
}  // namespace

Event::Event(ResetPolicy policy, InitState state)
    : signaled_(state == InitState::kSignaled),
      manual_reset_(policy == ResetPolicy::kManual) {}

void Event::Signal() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = true;
  condition_.notify_all();
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signaled_ = false;
}

bool Event::IsSignaled() {
  std::lock_guard<std::mutex> lock(mutex_);
  return signaled_;
}

void Event::Wait() {
  std::unique_lock<std::mutex> lock(mutex_);
  condition_.wait(lock, [this] { return signaled_; });
  if (!manual_reset_) signaled_ = false;
}

bool Event::WaitWithTimeout(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!signaled_) {
    if (timeout <= absl::ZeroDuration()) return false;
    // One deadline for the whole wait: wake-ups that find the event still
    // unsignaled (spurious ones, or a signal another waiter consumed) do not
    // extend it.
    // A limit of a century or more never passes in practice; waiting without
    // one also keeps the deadline below from overflowing the clock.
    if (timeout >= kUnboundedWait) {
      condition_.wait(lock, [this] { return signaled_; });
    } else {
      auto deadline =
          std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(timeout);
      if (!condition_.wait_until(lock, deadline,
                                 [this] { return signaled_; })) {
        return false;
      }
    }
  }
  if (!manual_reset_) signaled_ = false;
  return true;
}

}  // namespace lumo
