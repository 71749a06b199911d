/*
 * Checks ToLocalCalendarTime on fixed instants under chosen time zones. TZ is process-wide, so
 * each test holds a ScopedTimeZone during the conversion, and its destructor restores the earlier
 * setting.
 */
#include <stdlib.h>
#include <time.h>

#include <string>

#include "gtest/gtest.h"
#include "lumo/base/local_time_internal.h"

namespace lumo {
namespace internal {
namespace {

// Sets TZ for one test and puts the previous value back. Both C runtimes
// read the POSIX form "NAMEoffset" (hours west of UTC).
void SetTimeZoneVariable(const char* zone) {
#if defined(_WIN32)
  // An empty value makes _putenv_s remove the variable, so null unsets TZ here too.
  _putenv_s("TZ", zone != nullptr ? zone : "");
  _tzset();
#else
  if (zone != nullptr) {
    setenv("TZ", zone, 1);
  } else {
    unsetenv("TZ");
  }
  // The runtime caches the zone, so without this a conversion could still use the previous one.
  tzset();
#endif
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = getenv("TZ");
    had_old_ = old != nullptr;
    // Copied because changing the environment may invalidate the pointer from getenv.
    if (had_old_) old_ = old;
    SetTimeZoneVariable(zone);
  }
  ~ScopedTimeZone() { SetTimeZoneVariable(had_old_ ? old_.c_str() : nullptr); }

 private:
  bool had_old_ = false;
  std::string old_;
};

TEST(LocalCalendarTimeTest, FollowsTheTimeZone) {
  // 2023-04-01 21:15:02 UTC.
  constexpr int64_t kSeconds = 1680383702;
  // Negative offsets lie east: JST-9 turns 21:15 into 06:15 the next day, while EST5 gives 16:15.
  struct Case {
    const char* zone;
    LocalCalendarTime want;
  } cases[] = {
      {"UTC0", {2023, 4, 1, 21, 15, 2}},
      {"EST5", {2023, 4, 1, 16, 15, 2}},
      {"JST-9", {2023, 4, 2, 6, 15, 2}},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    LocalCalendarTime got = ToLocalCalendarTime(kSeconds);
    EXPECT_EQ(got.year, c.want.year) << c.zone;
    EXPECT_EQ(got.month, c.want.month) << c.zone;
    EXPECT_EQ(got.day, c.want.day) << c.zone;
    EXPECT_EQ(got.hour, c.want.hour) << c.zone;
    EXPECT_EQ(got.minute, c.want.minute) << c.zone;
    EXPECT_EQ(got.second, c.want.second) << c.zone;
  }
}

TEST(LocalCalendarTimeTest, Epoch) {
  // Pinned because under EST5, for example, second 0 falls on 1969-12-31 at 19:00.
  ScopedTimeZone zone("UTC0");
  LocalCalendarTime got = ToLocalCalendarTime(0);
  EXPECT_EQ(got.year, 1970);
  EXPECT_EQ(got.month, 1);
  EXPECT_EQ(got.day, 1);
  EXPECT_EQ(got.hour, 0);
}

}  // namespace
}  // namespace internal
}  // namespace lumo
