/*
 * Checks integer formatting across bases, signs and integer widths, including the most negative
 * values, whose magnitude does not fit the signed type, and the refusal of bases outside 2 to 36.
 */
#include "lumo/base/itoa.h"

#include <climits>
#include <string>

#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(ItoaTest, WritesDigitsInEveryBase) {
  struct Case {
    long long value;
    int base;
    const char* want;
  } cases[] = {
      {255, 16, "FF"},
      {0, 10, "0"},
      {65535, 36, "1EKF"},
      {-255, 16, "-FF"},
      {5, 2, "101"},
      {35, 36, "Z"},
      {LLONG_MIN, 16, "-8000000000000000"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(Itoa(c.value, c.base, &out));
    EXPECT_EQ(out, c.want) << c.value << " base " << c.base;
  }
  std::string port;
  EXPECT_TRUE(Itoa(static_cast<unsigned short>(65535), 10, &port));
  EXPECT_EQ(port, "65535");
  // `port` still holds the previous digits, so this also shows that old content is replaced.
  EXPECT_TRUE(Itoa(INT_MIN, 10, &port));
  EXPECT_EQ(port, "-2147483648");
}

TEST(ItoaTest, RejectsBaseOutOfRangeWithEmptyOutput) {
  for (int base : {-1, 0, 1, 37}) {
    // Starts non-empty so that the test can tell clearing from leaving the string alone.
    std::string out = "junk";
    EXPECT_FALSE(Itoa(42, base, &out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace lumo
