/*
 * Checks the MD5 functions against fixed digests and against OpenSSL as an independent reference.
 * Each input goes through the one-call helpers and through a chunked helper that varies where the
 * update calls split the message, since the buffering code depends on those splits. Further tests
 * cover hex formatting, clearing of the context and contexts at odd addresses.
 */
#include "lumo/crypto/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace lumo {
namespace {

using Bytes = std::vector<uint8_t>;

std::string OpenSslMd5Hex(const uint8_t* data, size_t length) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // EVP_Digest returns 1 on success. EXPECT_EQ is used because ASSERT_EQ needs a function
  // returning void.
  EXPECT_EQ(EVP_Digest(data, length, md, &md_len, EVP_md5(), nullptr), 1);
  MD5Digest digest;
  std::memcpy(digest.a, md, sizeof(digest.a));
  return MD5DigestToBase16(digest);
}

// Feeds `data` in pieces of the given sizes, cycling through them.
std::string ChunkedMd5Hex(const uint8_t* data, size_t length,
                          const std::vector<size_t>& pieces) {
  MD5Context context;
  MD5Init(&context);
  size_t pos = 0;
  for (size_t i = 0; pos < length; ++i) {
    // The last piece is cut to what is left. Zero sizes are allowed and produce an empty update,
    // but at least one size must be positive or a non-empty message would never finish.
    const size_t piece = std::min(pieces[i % pieces.size()], length - pos);
    MD5Update(&context, data + pos, static_cast<unsigned int>(piece));
    pos += piece;
  }
  MD5Digest digest;
  MD5Final(&digest, &context);
  return MD5DigestToBase16(digest);
}

struct Vector {
  std::string message;
  std::string_view hex;
};

std::vector<Vector> KnownVectors() {
  return {
      // RFC 1321, appendix A.5.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567"
       "8901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Messages ending just before, at and after the length field's place
      // and the block end.
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
  };
}

TEST(Md5Test, KnownVectorsThroughEveryEntryPoint) {
  for (const Vector& v : KnownVectors()) {
    SCOPED_TRACE(v.message);
    const auto* data = reinterpret_cast<const uint8_t*>(v.message.data());
    const auto length = static_cast<unsigned int>(v.message.size());

    MD5Digest digest;
    MD5Sum(data, length, &digest);
    EXPECT_EQ(MD5DigestToBase16(digest), v.hex);
    EXPECT_EQ(MD5String(v.message), v.hex);
    EXPECT_EQ(MD5String(v.message.data(), length), v.hex);
    EXPECT_EQ(ChunkedMd5Hex(data, length, {1}), v.hex);
    // The first two pieces leave 63 bytes buffered, the zero must change nothing, and the 7 then
    // crosses the block boundary with 1 byte filling the block and 6 left over.
    EXPECT_EQ(ChunkedMd5Hex(data, length, {3, 60, 0, 7}), v.hex);
    for (size_t split = 0; split <= v.message.size(); ++split) {
      // Tries every two-part split. At both ends one part is empty, and the two sizes add up to
      // the whole message, so one pass through the list suffices.
      EXPECT_EQ(ChunkedMd5Hex(data, length, {split, length - split}), v.hex);
    }
  }
}

TEST(Md5Test, Base16IsLowerCaseHighNibbleFirst) {
  MD5Digest digest;
  // Multiplying by 0x11 gives both nibbles the same value, so this covers all sixteen digits but
  // not nibble order. The 0x0f and 0xf0 bytes below do that.
  for (int i = 0; i < 16; ++i) digest.a[i] = static_cast<uint8_t>(i * 0x11);
  EXPECT_EQ(MD5DigestToBase16(digest), "00112233445566778899aabbccddeeff");
  digest.a[0] = 0x0f;
  digest.a[15] = 0xf0;
  EXPECT_EQ(MD5DigestToBase16(digest), "0f112233445566778899aabbccddeef0");
}

TEST(Md5Test, FinalClearsTheContext) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, reinterpret_cast<const uint8_t*>("abc"), 3);
  MD5Digest digest;
  MD5Final(&digest, &context);
  EXPECT_EQ(MD5DigestToBase16(digest), "900150983cd24fb0d6963f7d28e17f72");
  const MD5Context zero = {};
  EXPECT_EQ(std::memcmp(context, zero, sizeof(MD5Context)), 0);
}

TEST(Md5Test, ContextNeedsNoAlignment) {
  // The 8 spare bytes keep the context inside the array at the largest offset, 7 + 88 = 95 of 96.
  // Aligning the storage to 16 makes each offset the real misalignment.
  alignas(16) char storage[sizeof(MD5Context) + 8];
  for (size_t offset = 0; offset < 8; ++offset) {
    auto* context = reinterpret_cast<MD5Context*>(storage + offset);
    MD5Init(context);
    MD5Update(context, reinterpret_cast<const uint8_t*>("message digest"), 14);
    MD5Digest digest;
    MD5Final(&digest, context);
    EXPECT_EQ(MD5DigestToBase16(digest), "f96b697d7cb7938d525a2f31aaf161d0");
  }
}

TEST(Md5Test, MatchesOpenSslOnEveryLengthUpTo1000) {
  // A fixed seed gives the same bytes and piece sizes on every run, so a failing length can be
  // reproduced.
  std::mt19937 gen(21);
  Bytes data(1000);
  for (auto& b : data) b = static_cast<uint8_t>(gen());
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::string want = OpenSslMd5Hex(data.data(), n);
    ASSERT_EQ(MD5String(reinterpret_cast<const char*>(data.data()), n), want)
        << n;
    // The first piece is 1 to 130 bytes, so it may end before, on or after a block boundary, and
    // the 64-byte pieces that follow keep that same offset.
    ASSERT_EQ(ChunkedMd5Hex(data.data(), n, {gen() % 130 + 1, 64}), want) << n;
  }
}

TEST(Md5Test, MatchesOpenSslOnMegabytes) {
  std::mt19937 gen(22);
  // The first size is a whole number of blocks; the second leaves 17 bytes over.
  for (size_t n : {size_t{1} << 20, (size_t{3} << 20) + 17}) {
    std::string data(n, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    const std::string want = OpenSslMd5Hex(bytes, n);
    EXPECT_EQ(MD5String(data), want);
    // One cycle is 69630 bytes, 62 more than a multiple of 64, so the buffer's fill level shifts
    // from cycle to cycle.
    EXPECT_EQ(ChunkedMd5Hex(bytes, n, {4093, 65536, 1}), want);
  }
}

}  // namespace
}  // namespace lumo
