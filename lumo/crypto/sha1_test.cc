/*
 * Checks SHA-1 digests against published vectors and against OpenSSL, for each block
 * implementation the processor can run. Implementations() lists the candidates, and Sha1Hex forces
 * one of them into a hash object through the test peer, then feeds the data in pieces, so
 * buffering across calls and block compression are tested together. The one-shot functions take no
 * implementation argument and are therefore compared separately.
 */
#include "lumo/crypto/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/crypto/cpu_features_internal.h"
#include "lumo/crypto/sha1_internal.h"

namespace lumo {
namespace internal {

// Lets a test pin the block implementation of one computation.
class SecureHashAlgorithmTestPeer {
 public:
  // Blocks compressed before this call have gone through the earlier function, so Sha1Hex calls it
  // before the first Update.
  static void UseBlocks(SecureHashAlgorithm& sha, Sha1BlockFunction blocks) {
    sha.process_blocks_ = blocks;
  }
};

}  // namespace internal

namespace {

using Bytes = std::vector<uint8_t>;

std::string ToHex(const uint8_t* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex.push_back(kDigits[data[i] >> 4]);
    hex.push_back(kDigits[data[i] & 15]);
  }
  return hex;
}

std::string OpenSslSha1Hex(const uint8_t* data, size_t length) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // ASSERT_EQ returns from a void function only, so in this string-returning helper a failure is
  // recorded and the run goes on.
  EXPECT_EQ(EVP_Digest(data, length, md, &md_len, EVP_sha1(), nullptr), 1);
  return ToHex(md, md_len);
}

struct Implementation {
  const char* name;
  internal::Sha1BlockFunction blocks;
  // Callers must skip a row where this is false: SHA instructions on a processor without them
  // raise an illegal instruction fault.
  bool available;
};

std::vector<Implementation> Implementations() {
  return {
      {"portable", internal::Sha1BlocksPortable, true},
      {"sha-ni", internal::Sha1BlocksShaNi, internal::CpuHasShaNi()},
  };
}

// Hashes `data` with `impl`, feeding pieces of the given sizes in turn.
std::string Sha1Hex(const Implementation& impl, const uint8_t* data,
                    size_t length, const std::vector<size_t>& pieces) {
  SecureHashAlgorithm sha;
  internal::SecureHashAlgorithmTestPeer::UseBlocks(sha, impl.blocks);
  size_t pos = 0;
  // The sizes repeat until the data is used up, so at least one must be nonzero or the loop would
  // not end. Empty data makes no Update call at all.
  for (size_t i = 0; pos < length; ++i) {
    // The last piece is cut to what is left: 100 bytes with sizes {1, 0, 63, 64, 65} go in as 1,
    // 0, 63 and 36.
    const size_t piece = std::min(pieces[i % pieces.size()], length - pos);
    sha.Update(data + pos, static_cast<unsigned int>(piece));
    pos += piece;
  }
  sha.Final();
  return ToHex(sha.Digest(), SecureHashAlgorithm::kDigestSizeBytes);
}

struct Vector {
  std::string message;
  // A view is enough here because the digests are string literals, which outlive the vector.
  std::string_view hex;
};

// SHA-1 appends one marker byte and an 8-byte length, so 55 bytes just fit one block (55 + 1 + 8 =
// 64) and 56 need a second.
std::vector<Vector> KnownVectors() {
  std::string repeated;
  for (int i = 0; i < 80; ++i) repeated += "01234567";
  return {
      // FIPS 180-1 appendices A-C and RFC 3174 test 4.
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {repeated, "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      // Messages ending around the length field's place and the block end.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
}

TEST(Sha1Test, KnownVectorsThroughEveryEntryPoint) {
  for (const Vector& v : KnownVectors()) {
    // Cut to 64 characters, or a failure would print the million-byte message.
    SCOPED_TRACE(v.message.substr(0, 64));
    const auto* data = reinterpret_cast<const uint8_t*>(v.message.data());
    const auto length = static_cast<unsigned int>(v.message.size());

    uint8_t out[20];
    SHA1HashBytes(data, length, out);
    EXPECT_EQ(ToHex(out, 20), v.hex);
    const auto array = SHA1Hash(data, length);
    EXPECT_EQ(ToHex(array.data(), array.size()), v.hex);
    const std::string raw = SHA1HashString(v.message);
    ASSERT_EQ(raw.size(), 20u);
    EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(raw.data()), 20), v.hex);

    for (const Implementation& impl : Implementations()) {
      if (!impl.available) continue;
      SCOPED_TRACE(impl.name);
      EXPECT_EQ(Sha1Hex(impl, data, length, {length}), v.hex);
      // The running total goes 1, 1, 64, 128, 193: a partial block completed exactly, a whole
      // block on its own, then a block with one byte left over.
      EXPECT_EQ(Sha1Hex(impl, data, length, {1, 0, 63, 64, 65}), v.hex);
    }
  }
}

TEST(Sha1Test, ShaNiIsChosenWhenPresent) {
  EXPECT_EQ(internal::ChooseSha1Blocks(), internal::CpuHasShaNi()
                                              ? internal::Sha1BlocksShaNi
                                              : internal::Sha1BlocksPortable);
  // The choice has been checked by now; the skip only makes it visible that the other tests left
  // out the sha-ni row.
  if (!internal::CpuHasShaNi()) {
    GTEST_SKIP() << "no SHA extensions here; only the portable form is tested";
  }
}

TEST(Sha1Test, InitRestartsAndZeroUpdateDoesNothing) {
  SecureHashAlgorithm sha;
  // These 29 bytes are less than a block, so Init has to drop pending input and its length, not
  // just reset the hash words.
  sha.Update("garbage that Init must forget", 29);
  sha.Init();
  sha.Update("ab", 2);
  sha.Update(nullptr, 0);
  sha.Update("c", 1);
  sha.Final();
  EXPECT_EQ(ToHex(sha.Digest(), 20),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Sha1Test, BothImplementationsMatchOpenSslOnEveryLengthUpTo1000) {
  std::mt19937 gen(31);
  Bytes data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  for (const Implementation& impl : Implementations()) {
    if (!impl.available) continue;
    SCOPED_TRACE(impl.name);
    for (size_t n = 0; n <= data.size(); ++n) {
      const std::string want = OpenSslSha1Hex(data.data(), n);
      ASSERT_EQ(Sha1Hex(impl, data.data(), n, {n}), want) << n;
      // The first size is 1 to 130, never 0, so block boundaries are met at shifting offsets, at
      // times two in one call.
      ASSERT_EQ(Sha1Hex(impl, data.data(), n, {gen() % 130 + 1, 64}), want)
          << n;
    }
  }
  for (size_t n = 0; n <= data.size(); ++n) {
    ASSERT_EQ(ToHex(SHA1Hash(data.data(), n).data(), 20),
              OpenSslSha1Hex(data.data(), n));
  }
}

TEST(Sha1Test, BothImplementationsMatchOpenSslOnMegabytes) {
  std::mt19937 gen(32);
  // The first size is exactly 16384 blocks; the second leaves a tail of 17 bytes.
  for (size_t n : {size_t{1} << 20, (size_t{3} << 20) + 17}) {
    Bytes data(n);
    for (auto& b : data) b = static_cast<uint8_t>(gen());
    const std::string want = OpenSslSha1Hex(data.data(), n);
    for (const Implementation& impl : Implementations()) {
      if (!impl.available) continue;
      EXPECT_EQ(Sha1Hex(impl, data.data(), n, {n}), want) << impl.name;
      // 4093 is 63 blocks plus 61 bytes, so the 65536-byte piece after it starts in the middle of
      // a block.
      EXPECT_EQ(Sha1Hex(impl, data.data(), n, {4093, 65536, 1}), want)
          << impl.name;
    }
  }
}

}  // namespace
}  // namespace lumo
