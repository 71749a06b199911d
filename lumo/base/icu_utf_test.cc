/*
 * Tests the UTF-8 decoder on two levels. Tables of hand-picked sequences pin the returned value
 * and the final index for each strictness, and a broad sweep compares both results with ICU's own
 * function. Separate tests cover NUL-terminated text and a sequence in the middle of a longer
 * text.
 */
#include "lumo/base/icu_utf.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <string>
#include <vector>

#include "absl/strings/str_format.h"
#include "gtest/gtest.h"

namespace lumo {
namespace base_icu {
namespace {

// Value and index are compared together, since a right code point with a wrong index would make a
// caller resume at the wrong byte.
struct Result {
  int value;
  int index;
  bool operator==(const Result& other) const {
    return value == other.value && index == other.index;
  }
};

// Lets gtest print a mismatch with the code point in hex.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << absl::StrFormat("{value 0x%X, index %d}", r.value, r.index);
}

// Decodes the sequence whose lead is bytes[0]. The bytes sit in a heap block
// of exactly their size, so a read past `length` trips the address sanitizer.
Result Decode(const std::vector<uint8_t>& bytes, int8_t strict) {
  std::vector<uint8_t> exact(bytes);
  // The lead at position 0 counts as already read, so decoding starts at 1.
  int index = 1;
  int value = utf8_nextCharSafeBody(
      exact.data(), &index, static_cast<int>(exact.size()), exact[0], strict);
  return {value, index};
}

TEST(Utf8NextCharSafeBodyTest, ErrorValueFollowsStrictness) {
  // E2 82 is cut off after one valid trail byte, so the index ends at 2 in each case and only the
  // error value varies with `strict`.
  struct Case {
    int8_t strict;
    int want;
  } cases[] = {{0, 0x9F}, {1, 0x9F}, {-3, 0xFFFD}, {-1, -1}, {-2, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(Decode({0xE2, 0x82}, c.strict), (Result{c.want, 2}))
        << int{c.strict};
  }
}

TEST(Utf8NextCharSafeBodyTest, Sequences) {
  // Named by the number of trail bytes accepted before the failure. F1 80 80 C0 accepts two, so it
  // yields kE2 and stops at index 3, on the C0.
  constexpr int kE0 = 0x15, kE1 = 0x9F, kE2 = 0xFFFF, kE3 = 0x10FFFF;
  struct Case {
    std::vector<uint8_t> bytes;
    int8_t strict;
    Result want;
  } cases[] = {
      // Well-formed.
      {{0xC3, 0xA9}, -1, {0xE9, 2}},
      {{0xE2, 0x82, 0xAC}, -1, {0x20AC, 3}},
      {{0xF0, 0x9F, 0x98, 0x80}, -1, {0x1F600, 4}},
      {{0xF4, 0x8F, 0xBF, 0xBF}, -1, {0x10FFFF, 4}},
      {{0xE0, 0xA0, 0x80, 0x41}, -1, {0x800, 3}},
      // Maximal subparts, counted by the error value of strictness 0.
      {{0xC0, 0x80}, 0, {kE0, 1}},
      {{0xC2}, 0, {kE0, 1}},
      {{0x80}, 0, {kE0, 1}},
      {{0xF5, 0x80}, 0, {kE0, 1}},
      {{0xE0, 0x80, 0x80}, 0, {kE0, 1}},
      {{0xED, 0xA0, 0x80}, 0, {kE0, 1}},
      {{0xE1, 0x80}, 0, {kE1, 2}},
      {{0xE1, 0x80, 0x41}, 0, {kE1, 2}},
      {{0xF0, 0x8F}, 0, {kE0, 1}},
      {{0xF4, 0x90}, 0, {kE0, 1}},
      {{0xF0, 0x90}, 0, {kE1, 2}},
      {{0xF0, 0x90, 0x80}, 0, {kE2, 3}},
      {{0xF1, 0x80, 0x80, 0xC0}, 0, {kE2, 3}},
      // Noncharacters are valid unless strictness is above 0.
      {{0xEF, 0xBF, 0xBE}, 0, {0xFFFE, 3}},
      {{0xEF, 0xB7, 0x90}, -1, {0xFDD0, 3}},
      {{0xEF, 0xBF, 0xBE}, 1, {kE2, 3}},
      {{0xEF, 0xB7, 0x90}, 1, {kE2, 3}},
      {{0xEF, 0xB7, 0xB0}, 1, {0xFDF0, 3}},
      {{0xF0, 0x9F, 0xBF, 0xBF}, 1, {kE3, 4}},
      {{0xF4, 0x8F, 0xBF, 0xBE}, 1, {kE3, 4}},
      {{0xF0, 0x9F, 0xBF, 0xBD}, 1, {0x1FFFD, 4}},
      // Lenient three-byte sequences: surrogates decode, overlongs do not.
      {{0xED, 0xA0, 0x80}, -2, {0xD800, 3}},
      {{0xED, 0xBF, 0xBF}, -2, {0xDFFF, 3}},
      {{0xE0, 0x80, 0x80}, -2, {-1, 1}},
      {{0xED, 0xA0, 0x41}, -2, {-1, 2}},
      {{0xF0, 0x9F, 0x98, 0x80}, -2, {0x1F600, 4}},
      {{0xED, 0xA0, 0x80}, -3, {0xFFFD, 1}},
  };
  for (const Case& c : cases) {
    std::string bytes;
    for (uint8_t b : c.bytes) absl::StrAppendFormat(&bytes, "%02X ", b);
    EXPECT_EQ(Decode(c.bytes, c.strict), c.want)
        << bytes << "strict " << int{c.strict};
  }
}

TEST(Utf8NextCharSafeBodyTest, NegativeLengthStopsAtNul) {
  // AC would complete the sequence if the NUL were skipped. The decoder must stop with the index
  // on the NUL, having accepted one trail byte.
  const uint8_t cut[] = {0xE2, 0x82, 0x00, 0xAC};
  int index = 1;
  EXPECT_EQ(utf8_nextCharSafeBody(cut, &index, -1, cut[0], 0), 0x9F);
  EXPECT_EQ(index, 2);

  const uint8_t whole[] = {0xE2, 0x82, 0xAC, 0x00};
  // The index is both input and output, so it has to be reset before the second call.
  index = 1;
  EXPECT_EQ(utf8_nextCharSafeBody(whole, &index, -1, whole[0], -1), 0x20AC);
  EXPECT_EQ(index, 3);
}

TEST(Utf8NextCharSafeBodyTest, StartsAtTheGivenIndex) {
  // The lead C3 is at position 2, so the index starts at 3. The length of 5 counts from the start
  // of the text, not from the lead.
  const uint8_t text[] = {0x41, 0x42, 0xC3, 0xA9, 0x43};
  int index = 3;
  EXPECT_EQ(utf8_nextCharSafeBody(text, &index, 5, text[2], -1), 0xE9);
  EXPECT_EQ(index, 4);
}

// ICU's function of the same name is the oracle: every lead byte, every first
// trail byte, a spread of further bytes, every cut-off length.
TEST(Utf8NextCharSafeBodyTest, AgreesWithIcu) {
  // The values sit on both sides of the trail byte limits, such as 7F and 80 or BF and C0; trying
  // all 256 in these places too would multiply the run time.
  const uint8_t later[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90,
                           0x9F, 0xA0, 0xBE, 0xBF, 0xC0, 0xFF};
  const uint8_t last[] = {0x41, 0x80, 0xBF, 0xC0};
  const int8_t stricts[] = {-3, -2, -1, 0, 1};
  int compared = 0;
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int t1 = 0; t1 <= 0xFF; ++t1) {
      for (uint8_t t2 : later) {
        for (uint8_t t3 : last) {
          const uint8_t bytes[] = {static_cast<uint8_t>(lead),
                                   static_cast<uint8_t>(t1), t2, t3};
          // The array always holds four bytes, so for shorter lengths a decoder that ignored
          // `length` would see further trail bytes and differ from ICU.
          for (int length = 1; length <= 4; ++length) {
            for (int8_t strict : stricts) {
              int ours_index = 1;
              int ours = utf8_nextCharSafeBody(bytes, &ours_index, length, lead,
                                               strict);
              int32_t icu_index = 1;
              // The leading :: selects ICU's global function; without it the one under test would
              // be compared with itself.
              int32_t icu = ::utf8_nextCharSafeBody(bytes, &icu_index, length,
                                                    lead, strict);
              // An assertion stops at the first difference, where an expectation could print
              // millions of failures.
              ASSERT_EQ((Result{ours, ours_index}), (Result{icu, icu_index}))
                  << absl::StrFormat("%02X %02X %02X %02X len %d strict %d",
                                     lead, t1, t2, t3, length, strict);
              ++compared;
            }
          }
        }
      }
    }
  }
  // Guards against a sweep that shrinks unnoticed. The loops make 128 * 256 * 12 * 4 * 4 * 5
  // comparisons, about 31 million.
  EXPECT_GT(compared, 1000000);
}

}  // namespace
}  // namespace base_icu
}  // namespace lumo
