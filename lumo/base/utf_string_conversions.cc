#include "lumo/base/utf_string_conversions.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lumo/base/icu_utf.h"

namespace lumo {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

inline uint64_t LoadWord(const void* p) {
  uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  return word;
}

// True when every element of `data` is below 0x80. `Char` is uint8_t or
// char16_t; `kMask` has the bits that must be clear in every lane of a
// 64-bit word. Reads a word at a time: an unaligned head, then 64-byte blocks,
// then the remaining words and an unaligned tail.
template <typename Char, uint64_t kMask>
bool IsAsciiText(const Char* data, size_t count) {
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + count * sizeof(Char);
  constexpr uint64_t kElementMask = kMask & (sizeof(Char) == 1 ? 0xFF : 0xFFFF);

  // Element by element up to the first aligned word.
  while (p < end && reinterpret_cast<uintptr_t>(p) % sizeof(uint64_t) != 0) {
    Char c;
    std::memcpy(&c, p, sizeof(Char));
    if (static_cast<uint64_t>(c) & kElementMask) return false;
    p += sizeof(Char);
  }
  constexpr size_t kBlock = 64;
  while (static_cast<size_t>(end - p) >= kBlock) {
    uint64_t bits = LoadWord(p) | LoadWord(p + 8) | LoadWord(p + 16) |
                    LoadWord(p + 24) | LoadWord(p + 32) | LoadWord(p + 40) |
                    LoadWord(p + 48) | LoadWord(p + 56);
    if (bits & kMask) return false;
    p += kBlock;
  }
  uint64_t bits = 0;
  while (static_cast<size_t>(end - p) >= sizeof(uint64_t)) {
    bits |= LoadWord(p);
    p += sizeof(uint64_t);
  }
  if (bits & kMask) return false;
  while (p < end) {
    Char c;
    std::memcpy(&c, p, sizeof(Char));
    if (static_cast<uint64_t>(c) & kElementMask) return false;
    p += sizeof(Char);
  }
  return true;
}

bool IsAscii(const uint8_t* data, size_t count) {
  return IsAsciiText<uint8_t, 0x8080808080808080ull>(data, count);
}

bool IsAscii(const char16_t* data, size_t count) {
  return IsAsciiText<char16_t, 0xFF80FF80FF80FF80ull>(data, count);
}

inline bool IsTrail(uint8_t byte) { return (byte & 0xC0) == 0x80; }

inline bool IsValidCodePoint(int code_point) {
  return (code_point >= 0 && code_point < 0xD800) ||
         (code_point >= 0xE000 && code_point <= 0x10FFFF);
}

// Decodes the non-empty `n` bytes at `s` into `out`, which has room for `n`
// units (UTF-16 never needs more). Returns the number of units written and
// clears `*well_formed` when a replacement was substituted.
size_t DecodeUTF8(const uint8_t* s, size_t n, char16_t* out,
                  bool* well_formed) {
  const uint8_t* p = s;
  const uint8_t* const end = s + n;
  // Below this point three bytes are always left, so the common two- and
  // three-byte forms need no bounds checks.
  const uint8_t* const bulk_end = n >= 3 ? end - 2 : s;
  char16_t* o = out;
  while (p < end) {
    const uint8_t lead = *p;
    if (lead < 0x80) {
      // ASCII runs go a word at a time: the leading ASCII bytes of the next
      // eight are copied together.
      if constexpr (std::endian::native == std::endian::little) {
        if (end - p >= 8) {
          const uint64_t high = LoadWord(p) & 0x8080808080808080ull;
          const int run = high ? std::countr_zero(high) / 8 : 8;
          for (int k = 0; k < 8; ++k) o[k] = p[k];
          p += run;
          o += run;
          continue;
        }
      }
      *o++ = lead;
      ++p;
      continue;
    }
    if (p < bulk_end) {
      const uint8_t t1 = p[1];
      if (static_cast<uint8_t>(lead - 0xE0) < 0x10) {
        const uint8_t t2 = p[2];
        // Both trail bytes are 10xxxxxx exactly when their top bits,
        // packed together, read 1010. E0 needs A0..BF first (shorter forms
        // are overlong) and ED 80..9F (above are surrogates).
        const bool trails = ((t1 & 0xC0) | ((t2 & 0xC0) >> 2)) == 0xA0;
        const bool ok = trails && (lead == 0xE0   ? t1 >= 0xA0
                                   : lead == 0xED ? t1 < 0xA0
                                                  : true);
        if (ok) {
          *o++ = static_cast<char16_t>(((lead & 0x0F) << 12) |
                                       ((t1 & 0x3F) << 6) | (t2 & 0x3F));
          p += 3;
          continue;
        }
      } else if (static_cast<uint8_t>(lead - 0xC2) < 0x1E && IsTrail(t1)) {
        *o++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (t1 & 0x3F));
        p += 2;
        continue;
      }
    } else if (static_cast<uint8_t>(lead - 0xC2) < 0x1E && p + 1 < end &&
               IsTrail(p[1])) {
      *o++ = static_cast<char16_t>(((lead & 0x1F) << 6) | (p[1] & 0x3F));
      p += 2;
      continue;
    }

    // Four-byte and ill-formed sequences. A sequence is at most four bytes,
    // so the decoder sees a window of the input; that keeps its int index
    // in range for any input size.
    int index = 1;
    const int window = static_cast<int>(std::min<std::ptrdiff_t>(end - p, 4));
    const int code_point =
        base_icu::utf8_nextCharSafeBody(p, &index, window, lead, -1);
    p += index;
    if (!IsValidCodePoint(code_point)) {
      *o++ = kReplacement;
      *well_formed = false;
    } else if (code_point > 0xFFFF) {
      *o++ = static_cast<char16_t>(0xD7C0 + (code_point >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(code_point);
    }
  }
  return static_cast<size_t>(o - out);
}

// Encodes the `n` units at `s` into `out`, which has room for 3 * `n` bytes
// (a surrogate pair takes four bytes for two units). Returns the number of
// bytes written and clears `*well_formed` when a replacement was substituted.
size_t EncodeUTF8(const char16_t* s, size_t n, char* out, bool* well_formed) {
  char* o = out;
  size_t i = 0;
  while (i < n) {
    uint32_t code_point = s[i];
    if (code_point < 0x80) {
      *o++ = static_cast<char>(code_point);
      ++i;
      continue;
    }
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      if (code_point <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 &&
          s[i + 1] <= 0xDFFF) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) +
                     (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
        i += 2;
      } else {
        // Only this unit is replaced; the next one is converted on its own.
        code_point = kReplacement;
        *well_formed = false;
        ++i;
      }
    } else {
      ++i;
    }

    if (code_point < 0x800) {
      *o++ = static_cast<char>(0xC0 | (code_point >> 6));
      *o++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point <= 0xFFFF) {
      *o++ = static_cast<char>(0xE0 | (code_point >> 12));
      *o++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      *o++ = static_cast<char>(0xF0 | (code_point >> 18));
      *o++ = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }
  return static_cast<size_t>(o - out);
}

// Runs `convert(out)` over room for `worst` elements of String's type and
// leaves exactly the written elements in `*output`, without spare capacity.
// Short texts are converted on the stack and copied once, so the output is
// allocated at its final size (or not at all when it already fits exactly);
// longer ones are converted in place and trimmed.
template <typename String, typename Convert>
void ConvertInto(size_t worst, String* output, Convert convert) {
  using Char = typename String::value_type;
  constexpr size_t kStackBytes = 4096;
  constexpr size_t kStackElements = kStackBytes / sizeof(Char);
  if (worst <= kStackElements) {
    Char buffer[kStackElements];
    size_t written = convert(buffer);
    output->assign(buffer, written);
  } else {
    output->resize(worst);
    size_t written = convert(output->data());
    output->resize(written);
  }
  output->shrink_to_fit();
}

bool ConvertUTF8ToWide(const uint8_t* s, size_t n, std::u16string* output) {
  if (IsAscii(s, n)) {
    output->resize(n);
    char16_t* out = output->data();
    for (size_t i = 0; i < n; ++i) out[i] = s[i];
    return true;
  }
  bool well_formed = true;
  ConvertInto(n, output, [&](char16_t* out) {
    return DecodeUTF8(s, n, out, &well_formed);
  });
  return well_formed;
}

bool ConvertWideToUTF8(const char16_t* s, size_t n, std::string* output) {
  if (IsAscii(s, n)) {
    output->resize(n);
    char* out = output->data();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(s[i]);
    return true;
  }
  bool well_formed = true;
  ConvertInto(n * 3, output,
              [&](char* out) { return EncodeUTF8(s, n, out, &well_formed); });
  return well_formed;
}

}  // namespace

bool UTF8ToWide(const std::string& text, std::u16string* output) {
  return ConvertUTF8ToWide(reinterpret_cast<const uint8_t*>(text.data()),
                           text.size(), output);
}

bool UTF8ToWide(const char* text, unsigned length, std::u16string* output) {
  // Converting straight from the caller's bytes gives the same result as
  // converting a copy of them.
  return ConvertUTF8ToWide(reinterpret_cast<const uint8_t*>(text), length,
                           output);
}

std::u16string UTF8ToWide(const std::string& text) {
  std::u16string output;
  UTF8ToWide(text, &output);
  return output;
}

bool WideToUTF8(const std::u16string& text, std::string* output) {
  return ConvertWideToUTF8(text.data(), text.size(), output);
}

bool WideToUTF8(const char16_t* text, unsigned length, std::string* output) {
  return ConvertWideToUTF8(text, length, output);
}

std::string WideToUTF8(const std::u16string& text) {
  std::string output;
  WideToUTF8(text, &output);
  return output;
}

}  // namespace lumo
