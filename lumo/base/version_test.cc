/*
 * Checks that the version text has exactly two dots, whatever stands between them.
 */
#include "lumo/base/version.h"

#include <algorithm>
#include <string>

#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(VersionTest, HasThreeNumbers) {
  std::string v = Version();
  EXPECT_EQ(std::count(v.begin(), v.end(), '.'), 2) << v;
}

}  // namespace
}  // namespace lumo
