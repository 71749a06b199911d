/*
 * Checks both directions of the conversion in three ways: tables of hand-picked cases, sweeps that
 * put one odd element at every position of an ASCII run, and whole-range or random input compared
 * with an independent encoder or with ICU. The tables write bytes as hex text, which Bytes() turns
 * into real input, and Hex() turns results back so that a mismatch is readable. The table tests
 * start with text already in the output to show that it is replaced, not appended to.
 */
#include "lumo/base/utf_string_conversions.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

namespace lumo {
namespace {

// "C3 A9" -> the bytes C3 A9.
std::string Bytes(const char* hex) {
  std::string out;
  std::istringstream in(hex);
  // Read as a number, since extracting into a char would take a single character. The loop ends
  // when extraction fails at the end of the text, so "" gives an empty string and "00" a real NUL
  // byte.
  unsigned value;
  while (in >> std::hex >> value) out.push_back(static_cast<char>(value));
  return out;
}

std::u16string Units(std::initializer_list<char16_t> units) {
  return std::u16string(units);
}

// Both sides of a comparison pass through here, so the trailing space cancels out.
std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char b : bytes) absl::StrAppendFormat(&out, "%02X ", b);
  return out;
}

// Four digits per unit, so a surrogate pair shows as two groups: U+1F600 gives "D83D DE00 ".
std::string Hex(const std::u16string& units) {
  std::string out;
  for (char16_t u : units) {
    absl::StrAppendFormat(&out, "%04X ", static_cast<unsigned>(u));
  }
  return out;
}

constexpr char16_t kFFFD = 0xFFFD;

// The well-formed rows sit at the edges of the encoded lengths: DF BF is the last two-byte
// character, E0 A0 80 the first of three bytes, F0 90 80 80 the first of four and F4 8F BF BF the
// last code point, U+10FFFF. ED 9F BF and EE 80 80 enclose the surrogate range. A byte order mark
// and noncharacters such as U+FFFE pass through as ordinary text.
TEST(UTF8ToWideTest, Conversions) {
  struct Case {
    const char* input;
    // The number of replacements matters: E2 82 41 starts one truncated character and so gives one
    // U+FFFD before the "A", while E0 80 80 gives three, because 80 can't follow E0 and each byte
    // then stands alone.
    std::u16string want;
    bool well_formed;
  } cases[] = {
      {"", u"", true},
      {"41 62", u"Ab", true},
      {"C3 A9", Units({0x00E9}), true},
      {"DF BF", Units({0x07FF}), true},
      {"E0 A0 80", Units({0x0800}), true},
      {"E2 82 AC", Units({0x20AC}), true},
      {"ED 9F BF", Units({0xD7FF}), true},
      {"EE 80 80", Units({0xE000}), true},
      {"EF BB BF 41", Units({0xFEFF, 0x41}), true},
      {"EF BF BE", Units({0xFFFE}), true},
      {"EF B7 90", Units({0xFDD0}), true},
      {"F0 90 80 80", Units({0xD800, 0xDC00}), true},
      {"F0 9F 98 80", Units({0xD83D, 0xDE00}), true},
      {"F4 8F BF BF", Units({0xDBFF, 0xDFFF}), true},
      {"00 C3 A9 00", Units({0x0000, 0x00E9, 0x0000}), true},
      // Ill-formed input: one U+FFFD per maximal subpart.
      {"C0 80", Units({kFFFD, kFFFD}), false},
      {"C1 BF", Units({kFFFD, kFFFD}), false},
      {"E0 80 80", Units({kFFFD, kFFFD, kFFFD}), false},
      {"ED A0 80", Units({kFFFD, kFFFD, kFFFD}), false},
      {"E2 82", Units({kFFFD}), false},
      {"E2 82 41", Units({kFFFD, 0x41}), false},
      {"E2 41 82", Units({kFFFD, 0x41, kFFFD}), false},
      {"F0 9F 98", Units({kFFFD}), false},
      {"F0 9F 98 41", Units({kFFFD, 0x41}), false},
      {"F0 8F BF BF", Units({kFFFD, kFFFD, kFFFD, kFFFD}), false},
      {"F4 90 80 80", Units({kFFFD, kFFFD, kFFFD, kFFFD}), false},
      {"F5 80 80 80", Units({kFFFD, kFFFD, kFFFD, kFFFD}), false},
      {"61 FF 62", Units({0x61, kFFFD, 0x62}), false},
      {"80", Units({kFFFD}), false},
      {"BF BF", Units({kFFFD, kFFFD}), false},
      {"C2", Units({kFFFD}), false},
      {"C2 41", Units({kFFFD, 0x41}), false},
      {"C2 C3 A9", Units({kFFFD, 0x00E9}), false},
      {"FE FF", Units({kFFFD, kFFFD}), false},
      {"F0 9F 98 80 F0", Units({0xD83D, 0xDE00, kFFFD}), false},
  };
  for (const Case& c : cases) {
    std::string input = Bytes(c.input);
    std::u16string output = u"previous contents";
    EXPECT_EQ(UTF8ToWide(input, &output), c.well_formed) << c.input;
    EXPECT_EQ(Hex(output), Hex(c.want)) << c.input;
    EXPECT_EQ(UTF8ToWide(input), c.want) << c.input;
    std::u16string from_pointer = u"x";
    // The pointer form must agree with the string form in both result and text.
    EXPECT_EQ(UTF8ToWide(input.data(), static_cast<unsigned>(input.size()),
                         &from_pointer),
              c.well_formed);
    EXPECT_EQ(from_pointer, c.want) << c.input;
  }
}

// In D83D D83D DE00 only the first unit is lone: the second still pairs with DE00, so the encoder
// must not swallow the unit that showed the first to be unpaired. DC00 D800 is a pair in the wrong
// order and counts as two lone surrogates.
TEST(WideToUTF8Test, Conversions) {
  struct Case {
    std::u16string input;
    // Expected bytes in hex; each lone surrogate appears as EF BF BD, the UTF-8 form of U+FFFD.
    const char* want;
    bool well_formed;
  } cases[] = {
      {u"", "", true},
      {Units({0x41, 0x00, 0x42}), "41 00 42", true},
      {Units({0x007F}), "7F", true},
      {Units({0x0080}), "C2 80", true},
      {Units({0x00E9}), "C3 A9", true},
      {Units({0x07FF}), "DF BF", true},
      {Units({0x0800}), "E0 A0 80", true},
      {Units({0xFFFE}), "EF BF BE", true},
      {Units({0xFFFF}), "EF BF BF", true},
      {Units({0xD83D, 0xDE00}), "F0 9F 98 80", true},
      {Units({0xDBFF, 0xDFFF}), "F4 8F BF BF", true},
      {Units({0xD800, 0x0041}), "EF BF BD 41", false},
      {Units({0xD800}), "EF BF BD", false},
      {Units({0xDC00, 0xD800}), "EF BF BD EF BF BD", false},
      {Units({0xD83D, 0xD83D, 0xDE00}), "EF BF BD F0 9F 98 80", false},
      {Units({0x41, 0xDE00}), "41 EF BF BD", false},
  };
  for (const Case& c : cases) {
    std::string want = Bytes(c.want);
    std::string output = "previous contents";
    EXPECT_EQ(WideToUTF8(c.input, &output), c.well_formed) << c.want;
    EXPECT_EQ(Hex(output), Hex(want)) << c.want;
    EXPECT_EQ(WideToUTF8(c.input), want) << c.want;
    std::string from_pointer = "x";
    EXPECT_EQ(WideToUTF8(c.input.data(), static_cast<unsigned>(c.input.size()),
                         &from_pointer),
              c.well_formed);
    EXPECT_EQ(from_pointer, want) << c.want;
  }
}

// The length ends the input, not a NUL. A length of 0 succeeds and must clear what the first call
// left in the output.
TEST(UTF8ToWideTest, PointerFormKeepsEmbeddedNul) {
  const char text[] = "a\0b";
  std::u16string output;
  EXPECT_TRUE(UTF8ToWide(text, 3, &output));
  EXPECT_EQ(output, std::u16string(u"a\0b", 3));
  EXPECT_TRUE(UTF8ToWide(text, 0, &output));
  EXPECT_TRUE(output.empty());
}

// 300 three-byte characters are 900 bytes but only 300 units, so an output that kept room for one
// unit per byte would exceed the bound. The limit of 400 leaves some slack for the string's own
// rounding.
TEST(UTF8ToWideTest, OutputHasNoSpareCapacityAfterDecoding) {
  std::u16string output;
  std::string cjk;
  for (int i = 0; i < 300; ++i) cjk += "\xE4\xB8\xAD";
  EXPECT_TRUE(UTF8ToWide(cjk, &output));
  EXPECT_EQ(output.size(), 300u);
  EXPECT_LT(output.capacity(), 400u);
}

// Every lane of the word-at-a-time ASCII test: for many lengths and start
// offsets, one non-ASCII element at each position must leave the fast path.
TEST(UTF8ToWideTest, AsciiFastPathSeesEveryPosition) {
  // Eight spare bytes let the text start at offsets 0 to 7, each alignment within an eight-byte
  // word; the longest text, 200 bytes, still fits.
  std::string buffer(256 + 8, 'a');
  for (size_t offset = 0; offset < 8; ++offset) {
    // Lengths just below, at and above 8, 64 and 128 exercise the handover from a block loop to
    // its tail.
    for (size_t length : {1, 7, 8, 9, 15, 63, 64, 65, 127, 128, 129, 200}) {
      std::string ascii(length, 'x');
      for (size_t i = 0; i < length; ++i) ascii[i] = static_cast<char>(i % 128);
      std::copy(ascii.begin(), ascii.end(), buffer.begin() + offset);
      std::u16string output;
      ASSERT_TRUE(UTF8ToWide(buffer.data() + offset,
                             static_cast<unsigned>(length), &output));
      ASSERT_EQ(output, std::u16string(ascii.begin(), ascii.end()));

      for (size_t bad = 0; bad < length; ++bad) {
        // A continuation byte without a lead is ill-formed by itself, so exactly one U+FFFD takes
        // its place and the ASCII around it must come out unchanged.
        buffer[offset + bad] = '\x80';
        std::u16string want(ascii.begin(), ascii.end());
        want[bad] = kFFFD;
        ASSERT_FALSE(UTF8ToWide(buffer.data() + offset,
                                static_cast<unsigned>(length), &output));
        ASSERT_EQ(output, want) << offset << " " << length << " " << bad;
        // Put the ASCII byte back, so that the next round again has a single bad position.
        buffer[offset + bad] = ascii[bad];
      }
    }
  }
}

// Four UTF-16 units fill an eight-byte word, so offsets 0 to 3 and lengths around 4, 32 and 64 do
// here what 0 to 7 and 8, 64 and 128 do above.
TEST(WideToUTF8Test, AsciiFastPathSeesEveryPosition) {
  std::u16string buffer(256 + 4, u'a');
  for (size_t offset = 0; offset < 4; ++offset) {
    for (size_t length : {1, 3, 4, 5, 31, 32, 33, 63, 64, 65, 100}) {
      std::u16string ascii(length, u'x');
      for (size_t i = 0; i < length; ++i)
        ascii[i] = static_cast<char16_t>(i % 128);
      std::copy(ascii.begin(), ascii.end(), buffer.begin() + offset);
      std::string output;
      ASSERT_TRUE(WideToUTF8(buffer.data() + offset,
                             static_cast<unsigned>(length), &output));
      ASSERT_EQ(output, std::string(ascii.begin(), ascii.end()));

      // 0x80 is the smallest unit outside ASCII; 0x100 tests the high byte.
      for (char16_t unit : {char16_t{0x80}, char16_t{0x100}}) {
        // Unlike the bad byte above, this unit is valid text: the call must still return true, and
        // the output is one byte longer than the input has units.
        for (size_t bad = 0; bad < length; ++bad) {
          buffer[offset + bad] = unit;
          std::string want(ascii.begin(), ascii.begin() + bad);
          want += unit == 0x80 ? "\xC2\x80" : "\xC4\x80";
          want.append(ascii.begin() + bad + 1, ascii.end());
          ASSERT_TRUE(WideToUTF8(buffer.data() + offset,
                                 static_cast<unsigned>(length), &output));
          ASSERT_EQ(output, want) << offset << " " << length << " " << bad;
          buffer[offset + bad] = ascii[bad];
        }
      }
    }
  }
}

// Encodes one scalar value as UTF-8 the textbook way.
void AppendUTF8(char32_t cp, std::string* out) {
  // The caller must leave out surrogates, which would get a three-byte form that is ill-formed
  // UTF-8.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // For U+20AC, the shift by 12 leaves 2 and gives E2, the middle six bits are 02 and give 82,
    // and the low six are 2C and give AC.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

TEST(UTFConversionTest, EveryScalarValueRoundTrips) {
  std::string utf8;
  std::u16string utf16;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // Surrogates are not scalar values and would make both texts ill-formed.
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    AppendUTF8(cp, &utf8);
    if (cp < 0x10000) {
      utf16.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 less 0x10000 is 0xF600: its top ten bits, 0x3D, give D83D and its low ten, 0x200,
      // give DE00.
      utf16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      utf16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  std::u16string wide;
  EXPECT_TRUE(UTF8ToWide(utf8, &wide));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two texts of more than a million
  // characters.
  EXPECT_TRUE(wide == utf16);
  std::string narrow;
  EXPECT_TRUE(WideToUTF8(wide, &narrow));
  EXPECT_TRUE(narrow == utf8);
}

// ICU substitutes maximal subparts the same way; it serves as the oracle for
// random, mostly broken input.
TEST(UTFConversionTest, AgreesWithIcuOnRandomInput) {
  // The fixed seed makes each run draw the same sequence, so a failing round can be repeated.
  std::mt19937 rng(20240611);
  // Bytes at the edges of the decoder's ranges: 80, 8F, 90, 9F, A0 and BF bound the second byte
  // after leads such as E0, ED, F0 and F4, while C0, C1, F5 and FF never occur in UTF-8. Drawing
  // from them about half the time makes nearly valid sequences frequent.
  const uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF, 0xE0,
                                 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1,
                                 0xF3, 0xF4, 0xF5, 0xFF};
  for (int round = 0; round < 20000; ++round) {
    size_t length = rng() % 24;
    std::string input;
    for (size_t i = 0; i < length; ++i) {
      input.push_back(static_cast<char>(
          rng() % 2 ? interesting[rng() % sizeof(interesting)] : rng() % 256));
    }
    // A byte yields at most one unit, even when each is replaced, so this size suffices with room
    // for ICU's terminating NUL.
    std::u16string icu(input.size() + 1, u'\0');
    int32_t icu_length = 0;
    int32_t substitutions = 0;
    // ICU functions do nothing when the status already holds an error, so it is reset before each
    // call.
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(
        icu.data(), static_cast<int32_t>(icu.size()), &icu_length, input.data(),
        static_cast<int32_t>(input.size()), 0xFFFD, &substitutions, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    icu.resize(icu_length);

    std::u16string wide;
    bool ok = UTF8ToWide(input, &wide);
    ASSERT_EQ(Hex(wide), Hex(icu)) << Hex(input);
    ASSERT_EQ(ok, substitutions == 0) << Hex(input);

    // Random units, surrogates frequent, against ICU's encoder.
    std::u16string units;
    for (size_t i = 0; i < length; ++i) {
      // One draw picks both kind and value: the remainder by 3 sends about a third of the units to
      // D800..DFFF, and the bits above the low eight choose the unit. High and low surrogates are
      // equally likely, so pairs and lone ones both turn up.
      uint32_t r = rng();
      units.push_back(static_cast<char16_t>(
          r % 3 == 0 ? 0xD800 + (r >> 8) % 0x800 : (r >> 8) % 0x10000));
    }
    // Three bytes per unit is the maximum: a pair takes four for two units, and a lone surrogate
    // becomes the three bytes of U+FFFD.
    std::string icu8(units.size() * 3 + 1, '\0');
    status = U_ZERO_ERROR;
    substitutions = 0;
    u_strToUTF8WithSub(icu8.data(), static_cast<int32_t>(icu8.size()),
                       &icu_length, units.data(),
                       static_cast<int32_t>(units.size()), 0xFFFD,
                       &substitutions, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    icu8.resize(icu_length);
    std::string narrow;
    ok = WideToUTF8(units, &narrow);
    ASSERT_EQ(Hex(narrow), Hex(icu8)) << Hex(units);
    ASSERT_EQ(ok, substitutions == 0) << Hex(units);
  }
}

}  // namespace
}  // namespace lumo
