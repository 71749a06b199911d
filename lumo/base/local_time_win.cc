#include <time.h>

#include "lumo/base/local_time_internal.h"

namespace lumo {
namespace internal {

LocalCalendarTime ToLocalCalendarTime(int64_t unix_seconds) {
  // The C runtime's 64-bit conversions. Each returns a pointer into a
  // buffer of the calling thread, so the fields are copied out at once.
  const __time64_t seconds = static_cast<__time64_t>(unix_seconds);
  const tm* fields = _localtime64(&seconds);
  if (fields == nullptr) fields = _gmtime64(&seconds);
  if (fields == nullptr) return LocalCalendarTime();
  LocalCalendarTime local;
  local.year = fields->tm_year + 1900;
  local.month = fields->tm_mon + 1;
  local.day = fields->tm_mday;
  local.hour = fields->tm_hour;
  local.minute = fields->tm_min;
  local.second = fields->tm_sec;
  return local;
}

}  // namespace internal
}  // namespace lumo
