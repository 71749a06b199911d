#ifndef LUMO_BASE_LOCAL_TIME_INTERNAL_H_
#define LUMO_BASE_LOCAL_TIME_INTERNAL_H_

#include <cstdint>

namespace lumo {
namespace internal {

// Calendar fields of a local time: month 1..12, day 1..31, hour 0..23.
struct LocalCalendarTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local calendar time of `unix_seconds` (seconds since 1970-01-01 UTC) in
// the system's time zone; UTC when the system cannot convert it.
// Thread-safe.
LocalCalendarTime ToLocalCalendarTime(int64_t unix_seconds);

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_BASE_LOCAL_TIME_INTERNAL_H_
