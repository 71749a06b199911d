#include "lumo/crypto/base64.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "lumo/crypto/base64_internal.h"
#include "lumo/crypto/cpu_features_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMO_CRYPTO_X86 1
#endif

namespace lumo {
namespace {

constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Every 12-bit value as its two output characters, so that one lookup
// produces two characters.
struct CharPairs {
  char pair[4096][2];
};

constexpr CharPairs MakeCharPairs() {
  CharPairs table{};
  for (int i = 0; i < 4096; ++i) {
    table.pair[i][0] = kAlphabet[i >> 6];
    table.pair[i][1] = kAlphabet[i & 63];
  }
  return table;
}

constexpr CharPairs kCharPairs = MakeCharPairs();

// Decoding tables, one per position in a group of four characters: each
// gives the character's six bits already shifted into place in a 24-bit
// group value, or kInvalid for a byte outside the alphabet. The values of a
// group are OR-ed together, so one test of the high byte at the end catches
// any invalid character.
constexpr uint32_t kInvalid = 0xFF000000u;

struct DecodeTables {
  uint32_t position[4][256];
};

constexpr DecodeTables MakeDecodeTables() {
  DecodeTables tables{};
  for (int p = 0; p < 4; ++p) {
    for (int c = 0; c < 256; ++c) tables.position[p][c] = kInvalid;
    for (uint32_t v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      tables.position[p][c] = v << (18 - 6 * p);
    }
  }
  return tables;
}

constexpr DecodeTables kDecode = MakeDecodeTables();

uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap64(v);
  }
  return v;
}

// Writes the three bytes of a 24-bit group and one byte of scratch after
// them (the next group, or the slack at the end of the buffer, takes it).
void StoreGroupWithScratch(uint32_t group, char* out) {
  uint32_t v = group << 8;
  if constexpr (std::endian::native == std::endian::little) {
    v = __builtin_bswap32(v);
  }
  std::memcpy(out, &v, sizeof(v));
}

void PutPair(uint32_t twelve_bits, char* out) {
  std::memcpy(out, kCharPairs.pair[twelve_bits], 2);
}

void EncodeInto(const uint8_t* data, size_t length, char* out) {
  size_t i = 0;
  // Six input bytes make eight characters; the eight-byte load reads two
  // bytes ahead, so it stops while those are still inside the input.
  for (; i + 8 <= length; i += 6, out += 8) {
    const uint64_t x = LoadBigEndian64(data + i);
    PutPair(static_cast<uint32_t>(x >> 52), out);
    PutPair(static_cast<uint32_t>(x >> 40) & 0xFFF, out + 2);
    PutPair(static_cast<uint32_t>(x >> 28) & 0xFFF, out + 4);
    PutPair(static_cast<uint32_t>(x >> 16) & 0xFFF, out + 6);
  }
  for (; i + 3 <= length; i += 3, out += 4) {
    const uint32_t x =
        (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    PutPair(x >> 12, out);
    PutPair(x & 0xFFF, out + 2);
  }
  const size_t rest = length - i;
  if (rest == 1) {
    const uint32_t x = data[i];
    out[0] = kAlphabet[x >> 2];
    out[1] = kAlphabet[(x & 0x03) << 4];
    out[2] = kPad;
    out[3] = kPad;
  } else if (rest == 2) {
    const uint32_t x = (uint32_t{data[i]} << 8) | data[i + 1];
    out[0] = kAlphabet[x >> 10];
    out[1] = kAlphabet[(x >> 4) & 0x3F];
    out[2] = kAlphabet[(x & 0x0F) << 2];
    out[3] = kPad;
  }
}

uint32_t DecodeGroup(const uint8_t* in) {
  return kDecode.position[0][in[0]] | kDecode.position[1][in[1]] |
         kDecode.position[2][in[2]] | kDecode.position[3][in[3]];
}

}  // namespace

namespace internal {

bool Base64DecodeGroupsPortable(const uint8_t* src, size_t groups, char* dst) {
  uint32_t invalid = 0;
  for (; groups > 0; --groups, src += 4, dst += 3) {
    const uint32_t group = DecodeGroup(src);
    invalid |= group;
    StoreGroupWithScratch(group, dst);
  }
  return (invalid & kInvalid) == 0;
}

#if defined(LUMO_CRYPTO_X86)
// Each character is classified by its high and
// low nibble through two 16-entry tables: it is valid exactly when the two
// class masks share no bit. Its value is the character plus an offset that
// depends on the high nibble alone, except for "/" which shares its high
// nibble with "+" and is moved to an otherwise unused slot.
__attribute__((target("ssse3"))) size_t Base64DecodeGroupsSsse3(
    const uint8_t* src, size_t groups, char* dst, bool* valid) {
  // Classes of high nibbles with the same valid low nibbles: 1 for 0x2_
  // ("+" and "/"), 2 for 0x3_ (digits), 4 for 0x4_ and 0x6_ (letters from
  // 1), 8 for 0x5_ and 0x7_ (letters up to A), 16 for everything else.
  const __m128i class_of_high =
      _mm_setr_epi8(16, 16, 1, 2, 4, 8, 4, 8, 16, 16, 16, 16, 16, 16, 16, 16);
  // For each low nibble, the classes in which it is not valid.
  const __m128i invalid_for_low =
      _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                    0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i offset_of_high =
      _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  // Merges four 6-bit values into 12-bit pairs, the pairs into 24 bits.
  const __m128i merge_pairs = _mm_set1_epi32(0x01400140);
  const __m128i merge_quads = _mm_set1_epi32(0x00011000);
  // Takes the three low bytes of each 32-bit lane, most significant first.
  const __m128i pack =
      _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);

  __m128i bad = _mm_setzero_si128();
  size_t done = 0;
  for (; done + 6 <= groups; done += 4, src += 16, dst += 12) {
    const __m128i chars =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
    const __m128i low = _mm_and_si128(chars, nibble);
    bad = _mm_or_si128(bad,
                       _mm_and_si128(_mm_shuffle_epi8(class_of_high, high),
                                     _mm_shuffle_epi8(invalid_for_low, low)));
    const __m128i slot = _mm_add_epi8(high, _mm_cmpeq_epi8(chars, slash));
    const __m128i values =
        _mm_add_epi8(chars, _mm_shuffle_epi8(offset_of_high, slot));
    const __m128i merged =
        _mm_madd_epi16(_mm_maddubs_epi16(values, merge_pairs), merge_quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                     _mm_shuffle_epi8(merged, pack));
  }
  *valid =
      _mm_movemask_epi8(_mm_cmpeq_epi8(bad, _mm_setzero_si128())) == 0xFFFF;
  return done;
}
#else
size_t Base64DecodeGroupsSsse3(const uint8_t*, size_t, char*, bool* valid) {
  *valid = true;
  return 0;
}
#endif

}  // namespace internal

namespace {

// Decodes the full groups with the fastest form this processor has; returns
// false when a character is outside the alphabet.
bool DecodeGroups(const uint8_t* src, size_t groups, char* dst) {
  static const bool use_ssse3 = internal::CpuHasSsse3();
  if (use_ssse3) {
    bool valid = true;
    const size_t done =
        internal::Base64DecodeGroupsSsse3(src, groups, dst, &valid);
    if (!valid) return false;
    src += 4 * done;
    dst += 3 * done;
    groups -= done;
  }
  return internal::Base64DecodeGroupsPortable(src, groups, dst);
}

}  // namespace

std::string Base64Encode(const uint8_t* data, unsigned int length) {
  std::string text;
  Base64Encode(data, length, &text);
  return text;
}

void Base64Encode(const uint8_t* data, unsigned int length, std::string* out) {
  const size_t text_length = (size_t{length} + 2) / 3 * 4;
  out->resize(text_length);
  if (text_length > 0) EncodeInto(data, length, out->data());
}

bool Base64Decode(const uint8_t* text, unsigned int length, std::string* out) {
  if (length == 0) {
    out->clear();
    return true;
  }
  if (length % 4 != 0) return false;

  size_t chars = length;
  if (text[chars - 1] == kPad) {
    --chars;
    if (text[chars - 1] == kPad) --chars;
  }
  const size_t groups = chars / 4;
  const size_t tail_chars = chars % 4;  // 0, 2 or 3

  // Decoded into a separate buffer so that `*out` stays as it was on
  // failure: on the stack for short texts, else on the heap. Full groups
  // store a scratch byte after their three; the two spare bytes at the end
  // leave room for the last one's.
  const size_t capacity = 3 * (size_t{length} / 4) + 2;
  constexpr size_t kStackCapacity = 1024;
  char stack_bytes[kStackCapacity];
  std::string heap_bytes;
  char* bytes = stack_bytes;
  if (capacity > kStackCapacity) {
    heap_bytes.resize(capacity);
    bytes = heap_bytes.data();
  }

  if (!DecodeGroups(text, groups, bytes)) return false;
  const uint8_t* src = text + 4 * groups;
  char* dst = bytes + 3 * groups;
  if (tail_chars >= 2) {
    uint32_t group = kDecode.position[0][src[0]] | kDecode.position[1][src[1]];
    if (tail_chars == 3) group |= kDecode.position[2][src[2]];
    if ((group & kInvalid) != 0) return false;
    *dst++ = static_cast<char>(group >> 16);
    if (tail_chars == 3) *dst++ = static_cast<char>(group >> 8);
  }

  const size_t decoded = static_cast<size_t>(dst - bytes);
  if (bytes == stack_bytes) {
    out->assign(bytes, decoded);
  } else {
    heap_bytes.resize(decoded);
    out->swap(heap_bytes);
  }
  return true;
}

}  // namespace lumo
