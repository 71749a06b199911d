#include <time.h>

#include <cstdint>

#include "lumo/task/task_queue.h"

namespace lumo {

absl::Duration TaskClockNow() {
  // The wall clock read straight from the system (through the vDSO on
  // Linux): the pump reads it on every pass, and absl's own clock costs
  // more than twice as much. Seconds and whole milliseconds are combined in
  // integers, truncating like absl::ToInt64Milliseconds would: the
  // nanoseconds field is never negative.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const int64_t milliseconds = static_cast<int64_t>(now.tv_sec) * 1000 +
                               static_cast<int64_t>(now.tv_nsec / 1000000);
  return absl::Milliseconds(milliseconds);
}

}  // namespace lumo
