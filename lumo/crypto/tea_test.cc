/*
 * Checks the block cipher against fixed vectors, by round trips, and by comparing the two key
 * loaders. The random tests use fixed seeds, so a failing iteration comes back on every run. The
 * key tests call the loaders directly, since `LoadTeaKey` would exercise just the form the
 * processor selects.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>

#include "lumo/crypto/cpu_features_internal.h"
#include "lumo/crypto/tea_internal.h"

namespace lumo::internal {
namespace {

using Block = std::array<uint8_t, 8>;
using Key = std::array<uint8_t, 16>;

TEST(TeaTest, KnownBlocks) {
  struct Case {
    Key key;
    Block plain;
    Block cipher;
  };
  // The second case has distinct bytes throughout, so a wrong byte or word order on input shows up
  // in the result.
  const Case cases[] = {
      {{}, {}, {0xa8, 0x89, 0xf7, 0x98, 0x18, 0x2d, 0x80, 0x83}},
      {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
       {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef},
       {0x9b, 0x38, 0x75, 0x7c, 0x61, 0xd7, 0x74, 0x1b}},
  };
  for (const Case& c : cases) {
    Block out;
    TeaEncryptBlock(c.plain.data(), c.key.data(), out.data());
    EXPECT_EQ(out, c.cipher);
    // Decrypts the expected ciphertext, not the output just produced, so each direction is tested
    // independently.
    TeaDecryptBlock(c.cipher.data(), c.key.data(), out.data());
    EXPECT_EQ(out, c.plain);
  }
}

TEST(TeaTest, DecryptInvertsEncryptInPlace) {
  std::mt19937 gen(7);
  for (int i = 0; i < 1000; ++i) {
    Key key;
    Block plain;
    for (auto& b : key) b = static_cast<uint8_t>(gen());
    for (auto& b : plain) b = static_cast<uint8_t>(gen());
    Block block = plain;
    TeaEncryptBlock(block.data(), key.data(), block.data());
    // Catches a pair of functions that do nothing, which would pass the round trip below.
    EXPECT_NE(block, plain);
    TeaDecryptBlock(block.data(), key.data(), block.data());
    EXPECT_EQ(block, plain);
  }
}

TEST(TeaTest, KeyWordsAreBigEndian) {
  const Key key = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                   0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10};
  const TeaKey words = LoadTeaKeyPortable(key.data());
  EXPECT_EQ(words.k[0], 0x01020304u);
  EXPECT_EQ(words.k[1], 0x05060708u);
  EXPECT_EQ(words.k[2], 0x090a0b0cu);
  EXPECT_EQ(words.k[3], 0x0d0e0f10u);
}

TEST(TeaTest, ShuffleAndByteSwapKeyFormsAgree) {
  // On x86 the shuffle form would run an instruction the processor lacks.
  if (!CpuHasSsse3()) GTEST_SKIP() << "no SSSE3 on this processor";
  std::mt19937 gen(11);
  for (int i = 0; i < 1000; ++i) {
    // Keys at every alignment, with bytes after the 16th that must be
    // ignored.
    uint8_t buffer[16 + 16 + 8];
    for (auto& b : buffer) b = static_cast<uint8_t>(gen());
    // The offset runs from 0 to 15, so the key takes bytes 15 to 30 at the furthest, leaving 9 of
    // the 40 bytes after it.
    const uint8_t* key = buffer + (i % 16);
    const TeaKey portable = LoadTeaKeyPortable(key);
    const TeaKey shuffle = LoadTeaKeyShuffle(key);
    ASSERT_EQ(0, std::memcmp(portable.k, shuffle.k, sizeof(portable.k)));

    uint32_t y1 = gen(), z1 = gen();
    uint32_t y2 = y1, z2 = z1;
    TeaEncryptWords(y1, z1, portable);
    TeaEncryptWords(y2, z2, shuffle);
    EXPECT_EQ(y1, y2);
    EXPECT_EQ(z1, z2);
  }
}

}  // namespace
}  // namespace lumo::internal
