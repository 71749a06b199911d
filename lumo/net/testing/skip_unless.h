#ifndef LUMO_NET_TESTING_SKIP_UNLESS_H_
#define LUMO_NET_TESTING_SKIP_UNLESS_H_

#include <cstdlib>
#include <cstring>

#include "gtest/gtest.h"

namespace lumo {
namespace testing {

// True under continuous integration (CI=true), where a test must never pass
// by skipping what the machine lacks.
inline bool RunningInCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

}  // namespace testing
}  // namespace lumo

// Skips the current test when `condition` is false (a local machine without
// root, IPv6 or another capability), but fails it under CI, whose machines
// have all of them. Use at the top of a test body or a SetUp().
#define LUMO_SKIP_UNLESS(condition, why)          \
  do {                                            \
    if (!(condition)) {                           \
      if (::lumo::testing::RunningInCI()) {       \
        FAIL() << "required under CI: " << (why); \
      } else {                                    \
        GTEST_SKIP() << (why);                    \
      }                                           \
    }                                             \
  } while (0)

#endif  // LUMO_NET_TESTING_SKIP_UNLESS_H_
