/*
 * Finishes decoding a UTF-8 sequence after its lead byte. The lead selects the two-, three- or
 * four-byte branch, and each branch narrows the range of the first trail byte where needed, then
 * gathers six bits per trail. *index advances only over accepted bytes, so after an error the
 * caller resumes at the offending byte.
 */
#include "lumo/base/icu_utf.h"

namespace lumo {
namespace base_icu {

namespace {

bool IsTrail(int byte) { return byte >= 0x80 && byte <= 0xBF; }

bool IsNoncharacter(int code_point) {
  // The mask drops the plane and the lowest bit, so the last two code points of each plane match:
  // 0x1FFFF & 0xFFFE is 0xFFFE.
  return (code_point >= 0xFDD0 && code_point <= 0xFDEF) ||
         (code_point & 0xFFFE) == 0xFFFE;
}

// `trail_count` indexes the table and must be 0 to 3; it matters only when `strict` is not
// negative.
int ErrorValue(int trail_count, int8_t strict) {
  static constexpr int kErrorValues[] = {0x15, 0x9F, 0xFFFF, 0x10FFFF};
  if (strict >= 0) return kErrorValues[trail_count];
  if (strict == -3) return 0xFFFD;
  return -1;
}

}  // namespace

int utf8_nextCharSafeBody(const uint8_t* s, int* index, int length, int lead,
                          int8_t strict) {
  int i = *index;
  // With a negative length the text ends at its NUL, which is no trail byte,
  // so the checks below stop there before reading further.
  auto available = [&](int at) { return length < 0 || at < length; };

  if (lead < 0x80) return lead;

  if (lead >= 0xC2 && lead <= 0xDF) {
    if (available(i) && IsTrail(s[i])) {
      *index = i + 1;
      // C3 A9 gives 0x03 << 6 = 0xC0, combined with 0x29 to make 0xE9.
      return ((lead & 0x1F) << 6) | (s[i] & 0x3F);
    }
    return ErrorValue(0, strict);
  }

  if (lead >= 0xE0 && lead <= 0xEF) {
    int low = 0x80;
    int high = 0xBF;
    // After E0, a trail below A0 would be an overlong form of a code point under 0x800.
    if (lead == 0xE0) {
      low = 0xA0;
    } else if (lead == 0xED && strict != -2) {
      high = 0x9F;  // ED A0..BF would encode a surrogate.
    }
    if (!available(i) || s[i] < low || s[i] > high) {
      return ErrorValue(0, strict);
    }
    int code_point = ((lead & 0x0F) << 12) | ((s[i] & 0x3F) << 6);
    ++i;
    if (!available(i) || !IsTrail(s[i])) {
      *index = i;
      return ErrorValue(1, strict);
    }
    code_point |= s[i] & 0x3F;
    *index = i + 1;
    if (strict > 0 && IsNoncharacter(code_point)) return ErrorValue(2, strict);
    return code_point;
  }

  if (lead >= 0xF0 && lead <= 0xF4) {
    // F0 with a trail below 90 would be overlong, and F4 with one above 8F would pass 0x10FFFF.
    int low = lead == 0xF0 ? 0x90 : 0x80;
    int high = lead == 0xF4 ? 0x8F : 0xBF;
    if (!available(i) || s[i] < low || s[i] > high) {
      return ErrorValue(0, strict);
    }
    int code_point = ((lead & 0x07) << 18) | ((s[i] & 0x3F) << 12);
    ++i;
    if (!available(i) || !IsTrail(s[i])) {
      *index = i;
      return ErrorValue(1, strict);
    }
    code_point |= (s[i] & 0x3F) << 6;
    ++i;
    if (!available(i) || !IsTrail(s[i])) {
      *index = i;
      return ErrorValue(2, strict);
    }
    code_point |= s[i] & 0x3F;
    *index = i + 1;
    if (strict > 0 && IsNoncharacter(code_point)) return ErrorValue(3, strict);
    return code_point;
  }

  // 80..C1 and F5..FF never begin a sequence.
  return ErrorValue(0, strict);
}

}  // namespace base_icu
}  // namespace lumo
