#include "lumo/crypto/base64.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstring>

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
  // failure. Full groups store four bytes; the two spare bytes at the end
  // leave room for the last one's scratch byte.
  std::string bytes(3 * (size_t{length} / 4) + 2, '\0');
  char* dst = bytes.data();
  uint32_t invalid = 0;
  const uint8_t* src = text;
  for (size_t g = 0; g < groups; ++g, src += 4, dst += 3) {
    const uint32_t group = DecodeGroup(src);
    invalid |= group;
    StoreGroupWithScratch(group, dst);
  }
  if (tail_chars >= 2) {
    uint32_t group = kDecode.position[0][src[0]] | kDecode.position[1][src[1]];
    if (tail_chars == 3) group |= kDecode.position[2][src[2]];
    invalid |= group;
    *dst++ = static_cast<char>(group >> 16);
    if (tail_chars == 3) *dst++ = static_cast<char>(group >> 8);
  }
  if ((invalid & kInvalid) != 0) return false;

  bytes.resize(static_cast<size_t>(dst - bytes.data()));
  out->swap(bytes);
  return true;
}

}  // namespace lumo
