/*
 * Checks swaps by comparing numbers, and conversions by looking at the bytes they leave in memory,
 * so the conversion tests expect the same bytes on little-endian and big-endian hosts.
 */
#include "lumo/values/byte_order.h"

#include <cstring>

#include "gtest/gtest.h"

namespace lumo {
namespace {

// The bytes of `x` as they lie in memory.
template <typename T>
std::vector<uint8_t> MemoryBytes(T x) {
  std::vector<uint8_t> bytes(sizeof(T));
  // Copying the object's bytes exposes their order, which a comparison of numbers would hide: on a
  // little-endian host a plain 0x1234 gives 0x34, 0x12.
  std::memcpy(bytes.data(), &x, sizeof(T));
  return bytes;
}

TEST(ByteOrderTest, SwapsReverseTheBytes) {
  EXPECT_EQ(ByteSwap(uint16_t{0x1234}), 0x3412);
  EXPECT_EQ(ByteSwap(uint32_t{0x12345678}), 0x78563412u);
  EXPECT_EQ(ByteSwap(uint64_t{0x0102030405060708}), 0x0807060504030201u);
  if constexpr (sizeof(uintptr_t) == 8) {
    EXPECT_EQ(ByteSwapUintPtrT(uintptr_t{0x0102030405060708}),
              uintptr_t{0x0807060504030201});
  } else {
    EXPECT_EQ(ByteSwapUintPtrT(uintptr_t{0x01020304}), uintptr_t{0x04030201});
  }
}

TEST(ByteOrderTest, NetworkOrderPutsTheMostSignificantByteFirst) {
  EXPECT_EQ(MemoryBytes(HostToNet16(0x1234)),
            (std::vector<uint8_t>{0x12, 0x34}));
  EXPECT_EQ(MemoryBytes(HostToNet32(0x12345678)),
            (std::vector<uint8_t>{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(MemoryBytes(HostToNet64(0x0102030405060708)),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // Both directions do the same conversion, so a round trip restores the value whether the host
  // swaps twice or not at all.
  EXPECT_EQ(NetToHost16(HostToNet16(0xBEEF)), 0xBEEF);
  EXPECT_EQ(NetToHost32(HostToNet32(0xDEADBEEF)), 0xDEADBEEFu);
  EXPECT_EQ(NetToHost64(HostToNet64(0x0123456789ABCDEF)), 0x0123456789ABCDEFu);
}

TEST(ByteOrderTest, LittleEndianPutsTheLeastSignificantByteFirst) {
  // A little-endian host passes the value through; a big-endian one must swap it to leave these
  // bytes.
  EXPECT_EQ(MemoryBytes(ByteSwapToLE16(0x1234)),
            (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(MemoryBytes(ByteSwapToLE32(0x12345678)),
            (std::vector<uint8_t>{0x78, 0x56, 0x34, 0x12}));
  EXPECT_EQ(MemoryBytes(ByteSwapToLE64(0x0102030405060708)),
            (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
}

}  // namespace
}  // namespace lumo
