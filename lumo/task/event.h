#ifndef LUMO_TASK_EVENT_H_
#define LUMO_TASK_EVENT_H_

#include <condition_variable>
#include <mutex>

#include "absl/time/time.h"
#include "lumo/base/export.h"

namespace lumo {

// A signal that threads wait for. With automatic reset a successful wait
// clears the signal, so one Signal() releases one waiter; with manual reset
// the event stays signaled until Reset(). All methods are thread-safe.
class LUMO_EXPORT Event {
 public:
  enum class ResetPolicy { kManual = 0, kAutomatic = 1 };
  enum class InitState { kSignaled = 0, kNotSignaled = 1 };

  explicit Event(ResetPolicy policy = ResetPolicy::kAutomatic,
                 InitState state = InitState::kNotSignaled);
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the signal and wakes every waiter.
  void Signal();
  void Reset();
  // Reads the signal without consuming it.
  bool IsSignaled();

  // Blocks until signaled.
  void Wait();

  // Blocks until signaled or until `timeout` has passed. Returns true when it
  // was signaled (and consumed the signal with automatic reset), false on
  // time-out.
  bool WaitWithTimeout(absl::Duration timeout);

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool signaled_;
  const bool manual_reset_;
};

}  // namespace lumo

#endif  // LUMO_TASK_EVENT_H_
