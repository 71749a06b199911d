#include "lumo/crypto/random_bytes.h"

#include <cstdint>
#include <set>
#include <vector>

#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(RandomBytesTest, FillsBuffersOfEveryLength) {
  struct Case {
    size_t length;
  };
  for (const Case c : {Case{1}, Case{16}, Case{255}, Case{1 << 20}}) {
    // Two draws into buffers that start out equal: a source that wrote
    // nothing, or wrote the same bytes twice, leaves them equal.
    std::vector<uint8_t> first(c.length, 0xA5), second(c.length, 0xA5);
    ASSERT_TRUE(RandomBytes(first.data(), first.size())) << c.length;
    ASSERT_TRUE(RandomBytes(second.data(), second.size())) << c.length;
    if (c.length >= 16) {
      EXPECT_NE(first, second) << c.length;
      EXPECT_NE(first, std::vector<uint8_t>(c.length, 0xA5)) << c.length;
    }
  }
  std::set<uint8_t> singles;
  for (int i = 0; i < 64; ++i) {
    uint8_t one = 0;
    ASSERT_TRUE(RandomBytes(&one, 1));
    singles.insert(one);
  }
  // 64 one-byte draws that all agree would be a broken source.
  EXPECT_GT(singles.size(), 1u);
}

TEST(RandomBytesTest, ZeroLengthTouchesNothing) {
  EXPECT_TRUE(RandomBytes(nullptr, 0));
  uint8_t byte = 0x5A;
  EXPECT_TRUE(RandomBytes(&byte, 0));
  EXPECT_EQ(byte, 0x5A);
}

}  // namespace
}  // namespace lumo
