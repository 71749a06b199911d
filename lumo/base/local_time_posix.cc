/*
 * Converts Unix seconds to calendar fields in local time, falling back to UTC when localtime_r
 * fails and to a default-constructed result when gmtime_r fails too.
 */
#include <time.h>

#include "lumo/base/local_time_internal.h"

namespace lumo {
namespace internal {

LocalCalendarTime ToLocalCalendarTime(int64_t unix_seconds) {
  time_t seconds = static_cast<time_t>(unix_seconds);
  tm fields = {};
  if (localtime_r(&seconds, &fields) == nullptr &&
      gmtime_r(&seconds, &fields) == nullptr) {
    return LocalCalendarTime();
  }
  LocalCalendarTime local;
  // tm counts years from 1900 and months from 0, so 123 and 3 become 2023 and 4.
  local.year = fields.tm_year + 1900;
  local.month = fields.tm_mon + 1;
  local.day = fields.tm_mday;
  local.hour = fields.tm_hour;
  local.minute = fields.tm_min;
  local.second = fields.tm_sec;
  return local;
}

}  // namespace internal
}  // namespace lumo
