// The parts of PlatformThread that every platform shares.

#include "lumo/task/platform_thread.h"

#include "absl/time/clock.h"

namespace lumo {

void PlatformThread::Sleep(absl::Duration duration) {
  absl::SleepFor(duration);
}

}  // namespace lumo
