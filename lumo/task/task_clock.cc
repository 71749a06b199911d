#include <atomic>
#include <cstdint>

#include "lumo/task/task_queue.h"

namespace lumo::internal {

namespace {
// In nanoseconds; zero outside tests.
std::atomic<int64_t> task_clock_shift{0};
}  // namespace

void SetTaskClockShiftForTesting(absl::Duration shift) {
  task_clock_shift.store(absl::ToInt64Nanoseconds(shift),
                         std::memory_order_relaxed);
}

absl::Duration TaskClockShiftForTesting() {
  return absl::Nanoseconds(task_clock_shift.load(std::memory_order_relaxed));
}

}  // namespace lumo::internal
