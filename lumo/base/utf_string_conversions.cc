#include "lumo/base/utf_string_conversions.h"

#include <algorithm>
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

// True when every element of `data` is below 0x80. `Char` is char or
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

bool ConvertUTF8ToWide(const uint8_t* s, size_t n, std::u16string* output) {
  if (IsAscii(s, n)) {
    output->resize(n);
    char16_t* out = output->data();
    for (size_t i = 0; i < n; ++i) out[i] = s[i];
    return true;
  }

  // One unit per byte is the most UTF-16 ever needs.
  output->resize(n);
  char16_t* out = output->data();
  size_t written = 0;
  bool well_formed = true;
  size_t i = 0;
  while (i < n) {
    const uint8_t lead = s[i];
    if (lead < 0x80) {
      out[written++] = lead;
      ++i;
      continue;
    }
    if (lead >= 0xE0 && lead <= 0xEF && n - i >= 3) {
      const uint8_t t1 = s[i + 1];
      const uint8_t t2 = s[i + 2];
      // E0 would be overlong below A0; ED would encode a surrogate from A0.
      const uint8_t low = lead == 0xE0 ? 0xA0 : 0x80;
      const uint8_t high = lead == 0xED ? 0x9F : 0xBF;
      if (t1 >= low && t1 <= high && IsTrail(t2)) {
        out[written++] = static_cast<char16_t>(
            ((lead & 0x0F) << 12) | ((t1 & 0x3F) << 6) | (t2 & 0x3F));
        i += 3;
        continue;
      }
    } else if (lead >= 0xC2 && lead <= 0xDF && n - i >= 2 &&
               IsTrail(s[i + 1])) {
      out[written++] =
          static_cast<char16_t>(((lead & 0x1F) << 6) | (s[i + 1] & 0x3F));
      i += 2;
      continue;
    }

    // Four-byte and ill-formed sequences. A sequence is at most four bytes,
    // so the decoder sees a window of the input; that keeps its int index
    // in range for any input size.
    int index = 1;
    const int window = static_cast<int>(std::min<size_t>(n - i, 4));
    const int code_point =
        base_icu::utf8_nextCharSafeBody(s + i, &index, window, lead, -1);
    i += static_cast<size_t>(index);
    if (!IsValidCodePoint(code_point)) {
      out[written++] = kReplacement;
      well_formed = false;
    } else if (code_point > 0xFFFF) {
      out[written++] = static_cast<char16_t>(0xD7C0 + (code_point >> 10));
      out[written++] = static_cast<char16_t>(0xDC00 + (code_point & 0x3FF));
    } else {
      out[written++] = static_cast<char16_t>(code_point);
    }
  }
  output->resize(written);
  output->shrink_to_fit();
  return well_formed;
}

bool ConvertWideToUTF8(const char16_t* s, size_t n, std::string* output) {
  if (IsAscii(s, n)) {
    output->resize(n);
    char* out = output->data();
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(s[i]);
    return true;
  }

  // Three bytes per unit is the most UTF-8 ever needs (a surrogate pair
  // takes four bytes for two units).
  output->resize(n * 3);
  char* out = output->data();
  size_t written = 0;
  bool well_formed = true;
  size_t i = 0;
  while (i < n) {
    uint32_t code_point = s[i];
    if (code_point >= 0xD800 && code_point <= 0xDFFF) {
      if (code_point <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 &&
          s[i + 1] <= 0xDFFF) {
        code_point = 0x10000 + ((code_point - 0xD800) << 10) +
                     (static_cast<uint32_t>(s[i + 1]) - 0xDC00);
        i += 2;
      } else {
        // Only this unit is replaced; the next one is converted on its own.
        code_point = kReplacement;
        well_formed = false;
        ++i;
      }
    } else {
      ++i;
    }

    if (code_point < 0x80) {
      out[written++] = static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out[written++] = static_cast<char>(0xC0 | (code_point >> 6));
      out[written++] = static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point <= 0xFFFF) {
      out[written++] = static_cast<char>(0xE0 | (code_point >> 12));
      out[written++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out[written++] = static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out[written++] = static_cast<char>(0xF0 | (code_point >> 18));
      out[written++] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out[written++] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out[written++] = static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }
  output->resize(written);
  output->shrink_to_fit();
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
