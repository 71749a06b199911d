#include <time.h>

#include <cstdint>

#include "lumo/task/task_queue.h"

namespace lumo {

namespace {

// Seconds and whole milliseconds of `clock`, combined in integers and
// truncated like absl::ToInt64Milliseconds would: the nanoseconds field is
// never negative.
absl::Duration WholeMillisecondsOf(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  const int64_t milliseconds = static_cast<int64_t>(now.tv_sec) * 1000 +
                               static_cast<int64_t>(now.tv_nsec / 1000000);
  return absl::Milliseconds(milliseconds);
}

}  // namespace

absl::Duration TaskClockNow() {
  return WholeMillisecondsOf(CLOCK_REALTIME) +
         internal::TaskClockShiftForTesting();
}

namespace internal {

absl::Duration SchedulingClockNow() {
  // Read straight from the system (through the vDSO on Linux): the pump
  // reads it on every pass that has a delayed task, and absl's own clock
  // costs more than twice as much.
  return WholeMillisecondsOf(CLOCK_MONOTONIC);
}

}  // namespace internal
}  // namespace lumo
