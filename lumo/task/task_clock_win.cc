#include <cstdint>

#include "lumo/base/internal/windows_include.h"
#include "lumo/task/task_queue.h"

namespace lumo {

absl::Duration TaskClockNow() {
  // The system's wall clock at its full resolution (the plain
  // GetSystemTimeAsFileTime moves in steps of the timer tick, often 15.6 ms).
  // FILETIME counts 100 ns intervals since 1601-01-01.
  constexpr int64_t kUnixEpochInFileTime = 116444736000000000;
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const int64_t since_1601 = static_cast<int64_t>(
      (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  // Whole milliseconds, truncated; the clock never reads before 1970.
  return absl::Milliseconds((since_1601 - kUnixEpochInFileTime) / 10000) +
         internal::TaskClockShiftForTesting();
}

namespace internal {

absl::Duration SchedulingClockNow() {
  // The performance counter never follows changes of the wall clock. Its
  // frequency is fixed at boot, so it is read once.
  static const int64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  const int64_t ticks = static_cast<int64_t>(counter.QuadPart);
  // Whole milliseconds, split so that the product cannot overflow.
  const int64_t milliseconds =
      ticks / frequency * 1000 + ticks % frequency * 1000 / frequency;
  return absl::Milliseconds(milliseconds);
}

}  // namespace internal
}  // namespace lumo
