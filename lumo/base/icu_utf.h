#ifndef LUMO_BASE_ICU_UTF_H_
#define LUMO_BASE_ICU_UTF_H_

#include <cstdint>

#include "lumo/base/export.h"

namespace lumo {
namespace base_icu {

// Decodes the rest of one UTF-8 sequence whose lead byte `lead` (0x80 or
// above) the caller has already read at s[*index - 1]. `length` is the number
// of bytes at `s`, or negative for NUL-terminated text; nothing at or beyond
// a non-negative length is read.
//
// A well-formed sequence returns its code point and moves *index past it. An
// ill-formed one moves *index past its maximal subpart (the lead and the
// n = 0..3 trail bytes that could still have begun a well-formed sequence)
// and returns, by `strict`:
//   >= 0   0x15, 0x9F, 0xFFFF or 0x10FFFF for n = 0, 1, 2, 3
//   -3     0xFFFD
//   other  -1
// With `strict` > 0 a well-formed 3- or 4-byte noncharacter counts as
// ill-formed (whole sequence consumed). With `strict` == -2 three-byte
// sequences are lenient: encoded surrogates decode to their values; only
// overlong E0 80..9F fails. Thread-safe.
LUMO_EXPORT int utf8_nextCharSafeBody(const uint8_t* s, int* index, int length,
                                      int lead, int8_t strict);

}  // namespace base_icu
}  // namespace lumo

#endif  // LUMO_BASE_ICU_UTF_H_
