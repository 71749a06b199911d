/*
 * Checks Base64 encoding and strict decoding against fixed vectors and OpenSSL's EVP block
 * functions, and calls the decoder's two inner loops directly. Decode() starts from a sentinel, so
 * each use also checks that the output changed exactly when the call succeeded. The SSSE3 loop may
 * run only where the processor has it, so the tests that call it ask CpuHasSsse3() first. Random
 * data comes from generators with fixed seeds, so a failure repeats.
 */
#include "lumo/crypto/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/crypto/base64_internal.h"
#include "lumo/crypto/cpu_features_internal.h"

namespace lumo {
namespace {

// A view, not a copy: the pointer is valid only as long as the characters behind `s`.
const uint8_t* AsBytes(std::string_view s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

std::string Encode(std::string_view data) {
  return Base64Encode(AsBytes(data), static_cast<unsigned int>(data.size()));
}

// The decoded bytes, or "<failed>" (the sentinel left in place) on failure.
std::string Decode(std::string_view text) {
  std::string out = "<failed>";
  const bool ok =
      Base64Decode(AsBytes(text), static_cast<unsigned int>(text.size()), &out);
  // Reports both mismatches, success that left the sentinel and failure that touched it, so
  // callers need only compare the result.
  EXPECT_EQ(ok, out != "<failed>") << text;
  return out;
}

std::string OpenSslEncode(std::string_view data) {
  // The extra character takes the terminating NUL that EVP_EncodeBlock writes but leaves out of
  // its return value.
  std::string text(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                AsBytes(data), static_cast<int>(data.size()));
  text.resize(n);
  return text;
}

// EVP_DecodeBlock returns whole groups of three bytes, counting padding as
// zero bytes, so the caller says how many are real.
std::string OpenSslDecode(std::string_view text, size_t real_length) {
  std::string bytes(3 * (text.size() / 4) + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                AsBytes(text), static_cast<int>(text.size()));
  EXPECT_GE(n, static_cast<int>(real_length)) << text;
  // "Zg==" comes back as three bytes, of which only the first is real.
  bytes.resize(real_length);
  return bytes;
}

// Keeps the low byte of each draw, so any byte value can occur. The generator advances, so a
// second call gives different data.
std::string RandomString(std::mt19937& gen, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The last two rows reach the end of the alphabet: three FF bytes are four times the value 63,
// hence "////", and FB EF BE is four times 62, hence "++++".
TEST(Base64Test, Rfc4648Vectors) {
  struct Case {
    std::string_view data;
    std::string_view text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"abc", "YWJj"},
      {std::string_view("\0", 1), "AA=="},
      {"\xff\xff\xff", "////"},
      {"\xfb\xef\xbe", "++++"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.data), c.text);
    EXPECT_EQ(Decode(c.text), c.data);
  }
}

// Covers old contents both longer and shorter than the new text. With length 0 the data is not
// read, so a null pointer is fine.
TEST(Base64Test, EncodeReplacesTheOutput) {
  std::string out = "previous contents that are longer than the result";
  Base64Encode(AsBytes("foob"), 4, &out);
  EXPECT_EQ(out, "Zm9vYg==");
  Base64Encode(nullptr, 0, &out);
  EXPECT_EQ(out, "");
  std::string shorter = "x";
  Base64Encode(AsBytes("foobar"), 6, &shorter);
  EXPECT_EQ(shorter, "Zm9vYmFy");
}

TEST(Base64Test, DecodeReplacesTheOutputOnSuccess) {
  std::string out = "previous";
  EXPECT_TRUE(Base64Decode(AsBytes("YWJj"), 4, &out));
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(Base64Decode(AsBytes(""), 0, &out));
  EXPECT_EQ(out, "");
}

// A text is refused for a length that is not a multiple of 4 or for a character outside the
// alphabet, which includes any "=" that is not part of the final padding. "Zh==" decodes like
// "Zg==" because only the top two bits of the second character's six belong to the byte, and g
// (32) and h (33) differ in the lowest.
TEST(Base64Test, StrictDecoding) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "<failed>" for a refused text
  };
  const std::string_view kFailed = "<failed>";
  const Case cases[] = {
      {"", ""},
      {"AA=", kFailed},  // length not a multiple of 4
      {"A", kFailed},
      {"YW Jj", kFailed},  // five characters
      {"YWJ ", kFailed},   // blank is not in the alphabet
      {"A===", kFailed},   // a third "="
      {"====", kFailed},
      {"=AAA", kFailed},
      {"Zm=v", kFailed},  // "=" inside a group
      {"Zg=a", kFailed},
      {"Zg==Zg==", kFailed},  // "=" before the end
      {"YWJj\n", kFailed},
      {"YWJj\r\nYWJj", kFailed},
      {"YW\nJ", kFailed},
      {"-_AA", kFailed},  // the URL-safe alphabet
      {"YWJ\0", kFailed},
      {"AB==", std::string_view("\0", 1)},  // leftover bits of B ignored
      {"AAB=", std::string_view("\0\0", 2)},
      {"Zh==", "f"},
      {"Zm9=", "fo"},
      {"YWJjYWJj", "abcabc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(Base64Test, EveryByteOutsideTheAlphabetFailsAtEveryPosition) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int c = 0; c < 256; ++c) {
    const bool in_alphabet =
        alphabet.find(static_cast<char>(c)) != std::string_view::npos;
    for (size_t pos = 0; pos < 12; ++pos) {
      // Three full groups, so the positions cover each place in a group. That is below the six
      // groups the SSSE3 loop needs, so the portable loop does the work here.
      std::string text = "QUJDREVGR0hJ";  // "ABCDEFGHI"
      text[pos] = static_cast<char>(c);
      // A single "=" is padding only as the last character.
      const bool padding_at_end = c == '=' && pos == 11;
      const std::string out = Decode(text);
      EXPECT_EQ(out != "<failed>", in_alphabet || padding_at_end)
          << "byte " << c << " at " << pos;
    }
  }
}

TEST(Base64Test, FailureLeavesTheOutputUnchanged) {
  for (std::string_view bad : {"AA=", "A===", "YWJ ", "QUJD\x80"}) {
    std::string out = "untouched";
    EXPECT_FALSE(Base64Decode(AsBytes(bad), bad.size(), &out));
    EXPECT_EQ(out, "untouched");
  }
  // An invalid character anywhere in a long text is caught, and still
  // leaves no partial output.
  const std::string long_text = Encode(std::string(3000, 'x'));
  // The text has 1000 groups. Where SSSE3 is used it takes the first 996, characters 0 to 3983, so
  // 3990 and 3997 fall to the portable loop and the other positions to the SIMD one.
  for (size_t pos : {0, 5, 100, 2001, 3990, 3997}) {
    std::string bad = long_text;
    bad[pos] = '*';
    std::string out = "untouched";
    EXPECT_FALSE(Base64Decode(AsBytes(bad), bad.size(), &out)) << pos;
    EXPECT_EQ(out, "untouched");
  }
}

TEST(Base64Test, PartialFinalGroupsMatchOpenSsl) {
  // Every possible ending of one and of two bytes, canonical or not.
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (char a : alphabet) {
    for (char b : alphabet) {
      // "QUJD" gives three bytes and the partial group one more, so four are real; the low four
      // bits of `b` are left over.
      const std::string two = {'Q', 'U', 'J', 'D', a, b, '=', '='};
      ASSERT_EQ(Decode(two), OpenSslDecode(two, 4)) << two;
      for (char c : alphabet) {
        // Here the partial group holds two real bytes, and the low two bits of `c` are left over.
        const std::string three = {a, b, c, '='};
        ASSERT_EQ(Decode(three), OpenSslDecode(three, 2)) << three;
      }
    }
  }
}

TEST(Base64Test, MatchesOpenSslOnEveryLengthUpTo1000) {
  std::mt19937 gen(41);
  const std::string data = RandomString(gen, 1000);
  // Runs through the remainders of the encoder's six-byte and three-byte loops and each form of
  // padding. Even at 1000 bytes the decoder needs 3 * 334 + 2 = 1004 bytes, so it stays in its
  // 1024-byte stack buffer.
  for (size_t n = 0; n <= data.size(); ++n) {
    const std::string_view piece(data.data(), n);
    const std::string text = Encode(piece);
    ASSERT_EQ(text, OpenSslEncode(piece)) << n;
    ASSERT_EQ(text.size(), 4 * ((n + 2) / 3));
    ASSERT_EQ(Decode(text), piece) << n;
    ASSERT_EQ(OpenSslDecode(text, n), piece) << n;
  }
}

TEST(Base64Test, MatchesOpenSslOnMegabytes) {
  std::mt19937 gen(42);
  // Both sizes leave one byte over after groups of three, so the texts end in "==". They are too
  // long for the stack buffer and take the decoder's heap path.
  for (size_t n : {size_t{1} << 20, (size_t{3} << 20) + 1}) {
    const std::string data = RandomString(gen, n);
    const std::string text = Encode(data);
    EXPECT_EQ(text, OpenSslEncode(data));
    EXPECT_EQ(Decode(text), data);
  }
}

TEST(Base64Test, InnerLoopsAgreeOnValidText) {
  const bool have_ssse3 = internal::CpuHasSsse3();
  if (!have_ssse3) std::cout << "no SSSE3: only the portable loop is tested\n";
  std::mt19937 gen(43);
  for (size_t groups = 0; groups <= 200; ++groups) {
    const std::string data = RandomString(gen, 3 * groups);
    const std::string text = Encode(data);
    const auto* src = AsBytes(text);

    // The smallest buffer the loops accept: the last byte takes the scratch byte stored after the
    // final group, so it is left out of the comparison.
    std::string portable(3 * groups + 1, '\0');
    ASSERT_TRUE(
        internal::Base64DecodeGroupsPortable(src, groups, portable.data()));
    EXPECT_EQ(portable.substr(0, 3 * groups), data);
    if (!have_ssse3) continue;

    std::string simd(3 * groups + 1, '\0');
    // Starts as false, so a loop that never set it would fail the test.
    bool valid = false;
    const size_t done =
        internal::Base64DecodeGroupsSsse3(src, groups, simd.data(), &valid);
    EXPECT_TRUE(valid);
    EXPECT_EQ(done % 4, 0u);
    // The SIMD loop leaves 2 to 5 groups to the portable one: of 10 groups it does 8, of 9 only 4.
    // The max() covers 0 and 1 groups, where it does none.
    EXPECT_LE(done + 2, std::max<size_t>(groups, 2));
    EXPECT_GE(done + 6, groups) << groups;
    EXPECT_EQ(simd.substr(0, 3 * done), data.substr(0, 3 * done));
  }
}

TEST(Base64Test, InnerLoopsCatchEveryBadCharacter) {
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  constexpr size_t kGroups = 10;  // SIMD covers groups 0..7
  std::mt19937 gen(44);
  const std::string text = Encode(RandomString(gen, 3 * kGroups));
  std::string dst(3 * kGroups + 1, '\0');
  for (int c = 0; c < 256; ++c) {
    // Padding is removed before the loops run, so "=" counts as a bad character here.
    if (alphabet.find(static_cast<char>(c)) != std::string_view::npos) {
      continue;
    }
    for (size_t pos = 0; pos < text.size(); ++pos) {
      std::string bad = text;
      bad[pos] = static_cast<char>(c);
      ASSERT_FALSE(internal::Base64DecodeGroupsPortable(AsBytes(bad), kGroups,
                                                        dst.data()))
          << c << " at " << pos;
      // The SIMD loop reads only the first 32 characters; a bad one after them would not clear
      // `valid`.
      if (internal::CpuHasSsse3() && pos < 32) {
        bool valid = true;
        ASSERT_EQ(internal::Base64DecodeGroupsSsse3(AsBytes(bad), kGroups,
                                                    dst.data(), &valid),
                  8u);
        ASSERT_FALSE(valid) << c << " at " << pos;
      }
    }
  }
}

}  // namespace
}  // namespace lumo
