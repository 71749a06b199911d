#include "lumo/net/address_text.h"

#include <cstdio>
#include <cstring>

namespace lumo {

namespace {

constexpr int kIPv4Size = 4;
constexpr int kIPv6Size = 16;
constexpr int kIPv6Words = 8;

int HexDigitValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Copies `text` (`len` characters) into `dst` of `size` characters, cutting
// it to fit. Returns 0 when all of it fit, -3 when it was cut.
int CopyTruncated(const char* text, size_t len, char* dst, size_t size) {
  if (len < size) {
    std::memcpy(dst, text, len + 1);
    return 0;
  }
  if (size > 0) {
    std::memcpy(dst, text, size - 1);
    dst[size - 1] = '\0';
  }
  return -3;
}

}  // namespace

int inet_pton4(const char* src, uint8_t* dst) {
  if (*src == '\0') return -1;
  uint8_t octets[kIPv4Size] = {};
  int started = 0;  // octets begun so far
  int value = 0;    // the current octet
  bool saw_digit = false;
  int zeros = 0;  // digits read while the current octet was still 0
  for (const char* p = src; *p != '\0'; ++p) {
    const char ch = *p;
    if (ch >= '0' && ch <= '9') {
      if (!saw_digit) {
        if (++started > kIPv4Size) return -1;
        saw_digit = true;
      } else if (value == 0 && ++zeros >= 3) {
        return -1;
      }
      value = value * 10 + (ch - '0');
      if (value > 255) return -1;
      octets[started - 1] = static_cast<uint8_t>(value);
    } else if (ch == '.' && saw_digit) {
      if (started == kIPv4Size) return -1;
      saw_digit = false;
      value = 0;
      zeros = 0;
    } else {
      return -1;
    }
  }
  if (started < kIPv4Size) return -1;
  std::memcpy(dst, octets, kIPv4Size);
  return 0;
}

int inet_pton6(const char* src, uint8_t* dst) {
  uint8_t bytes[kIPv6Size] = {};
  int stored = 0;   // bytes stored so far
  int gap_at = -1;  // where "::" stands, as a byte index
  if (*src == ':' && *++src != ':') return -1;
  const char* group_start = src;
  unsigned value = 0;
  int digits = 0;
  for (const char* p = src; *p != '\0'; ++p) {
    const char ch = *p;
    const int hex = HexDigitValue(ch);
    if (hex >= 0) {
      if (++digits > 4) return -1;
      value = (value << 4) | static_cast<unsigned>(hex);
      continue;
    }
    if (ch == ':') {
      group_start = p + 1;
      if (digits == 0) {
        if (gap_at >= 0) return -1;
        gap_at = stored;
        continue;
      }
      if (p[1] == '\0') return -1;
      if (stored + 2 > kIPv6Size) return -1;
      bytes[stored++] = static_cast<uint8_t>(value >> 8);
      bytes[stored++] = static_cast<uint8_t>(value);
      value = 0;
      digits = 0;
      continue;
    }
    if (ch == '.' && stored + kIPv4Size <= kIPv6Size) {
      // The rest, from the start of this group, is a dotted quad.
      if (inet_pton4(group_start, bytes + stored) != 0) return -1;
      stored += kIPv4Size;
      digits = 0;
      break;
    }
    return -1;
  }
  if (digits > 0) {
    if (stored + 2 > kIPv6Size) return -1;
    bytes[stored++] = static_cast<uint8_t>(value >> 8);
    bytes[stored++] = static_cast<uint8_t>(value);
  }
  if (gap_at >= 0) {
    if (stored == kIPv6Size) return -1;
    // Move the groups after "::" to the end and zero the gap.
    const int tail = stored - gap_at;
    std::memmove(bytes + kIPv6Size - tail, bytes + gap_at, tail);
    std::memset(bytes + gap_at, 0, kIPv6Size - tail - gap_at);
    stored = kIPv6Size;
  }
  if (stored != kIPv6Size) return -1;
  std::memcpy(dst, bytes, kIPv6Size);
  return 0;
}

int inet_ntop4(const uint8_t* src, char* dst, size_t size) {
  char text[sizeof "255.255.255.255"];
  const int len = std::snprintf(text, sizeof text, "%u.%u.%u.%u", src[0],
                                src[1], src[2], src[3]);
  if (len < 0 || static_cast<size_t>(len) >= size) return -1;
  std::memcpy(dst, text, static_cast<size_t>(len) + 1);
  return 0;
}

int inet_ntop6(const uint8_t* src, char* dst, size_t size) {
  unsigned words[kIPv6Words];
  for (int i = 0; i < kIPv6Words; ++i) {
    words[i] = (static_cast<unsigned>(src[2 * i]) << 8) | src[2 * i + 1];
  }

  // The longest run of zero words; the first of equal runs wins.
  int best_start = -1, best_len = 0;
  int run_start = -1;
  for (int i = 0; i <= kIPv6Words; ++i) {
    if (i < kIPv6Words && words[i] == 0) {
      if (run_start < 0) run_start = i;
      continue;
    }
    if (run_start >= 0 && i - run_start > best_len) {
      best_start = run_start;
      best_len = i - run_start;
    }
    run_start = -1;
  }
  // A single zero word is written out, not compressed.
  if (best_len < 2) best_start = -1;

  char text[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"];
  char* out = text;
  for (int i = 0; i < kIPv6Words; ++i) {
    if (best_start >= 0 && i >= best_start && i < best_start + best_len) {
      if (i == best_start) *out++ = ':';
      continue;
    }
    if (i != 0) *out++ = ':';
    out += std::snprintf(out, text + sizeof text - out, "%x", words[i]);
  }
  if (best_start >= 0 && best_start + best_len == kIPv6Words) *out++ = ':';
  *out = '\0';
  return CopyTruncated(text, static_cast<size_t>(out - text), dst, size);
}

}  // namespace lumo
