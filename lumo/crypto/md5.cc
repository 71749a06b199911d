/*
 * Computes MD5 digests incrementally over a plain char array that serves as the context. MD5Init
 * sets the state words, MD5Update compresses full blocks and keeps the leftover bytes in the
 * context, and MD5Final feeds padding and length back through MD5Update before writing the digest.
 * The number of buffered bytes is not stored but derived from the bit count, so the count and the
 * buffer must change together. The one-call and string helpers run this same sequence. MD5Final
 * zeroes the context, so another message has to start with MD5Init again.
 */
#include "lumo/crypto/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

namespace lumo {
namespace {

// The layout of MD5Context. Words are copied in and out with memcpy because
// the caller's char buffer may sit at any address.
constexpr size_t kStateOffset = 0;
constexpr size_t kBitsOffset = 16;
constexpr size_t kBufferOffset = 24;
constexpr size_t kBlockSize = 64;
// Ties the offsets to the public array size: 24 + 64 = 88. Changing either side alone stops the
// build instead of letting the buffer run past the context.
static_assert(kBufferOffset + kBlockSize == sizeof(MD5Context));

// Message words are little-endian by definition, so a little-endian host can copy the bytes as
// they are, while other hosts assemble them. Bytes 01 02 03 04 give 0x04030201 either way.
uint32_t LoadLittleEndian32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  } else {
    return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) |
           (uint32_t{p[3]} << 24);
  }
}

void StoreLittleEndian32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The four step functions of RFC 1321, each followed by the rotation and the
// addition of the next word. G is written as the sum of two disjoint terms so
// that both can be added without waiting for each other.
template <int S>
inline uint32_t StepF(uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                      uint32_t x, uint32_t t) {
  // Picks bits without a NOT: where b has a 1 the result is c's bit, elsewhere d's. With b=1, c=0,
  // d=1 it is 1 ^ (1 & 1) = 0, which is c.
  a += (d ^ (b & (c ^ d))) + x + t;
  return std::rotl(a, S) + b;
}

template <int S>
inline uint32_t StepG(uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                      uint32_t x, uint32_t t) {
  a += x + t;
  // No bit can be set in both c & ~d and b & d, since d selects one or the other. Adding them
  // therefore produces no carry between them and equals OR-ing them first.
  a += c & ~d;
  a += b & d;
  return std::rotl(a, S) + b;
}

template <int S>
inline uint32_t StepH(uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                      uint32_t x, uint32_t t) {
  a += (b ^ c ^ d) + x + t;
  return std::rotl(a, S) + b;
}

template <int S>
inline uint32_t StepI(uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                      uint32_t x, uint32_t t) {
  a += (c ^ (b | ~d)) + x + t;
  return std::rotl(a, S) + b;
}

// Runs the compression function over `count` consecutive 64-byte blocks.
void Md5Blocks(uint32_t state[4], const uint8_t* data, size_t count) {
  // The working variables carry over from block to block, so `state` is read once and written once
  // per call. With a count of zero the same values are written back.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; count > 0; --count, data += kBlockSize) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLittleEndian32(data + 4 * i);
    // The values from before the block are kept because they are added back after the 64 steps.
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d;

    // Each step replaces one variable, and the arguments shift by one place per line instead of
    // the values being moved. Every line depends on the result of the one before it, so the order
    // is fixed. Here the words are taken in order, 0 to 15.
    a = StepF<7>(a, b, c, d, x[0], 0xd76aa478);
    d = StepF<12>(d, a, b, c, x[1], 0xe8c7b756);
    c = StepF<17>(c, d, a, b, x[2], 0x242070db);
    b = StepF<22>(b, c, d, a, x[3], 0xc1bdceee);
    a = StepF<7>(a, b, c, d, x[4], 0xf57c0faf);
    d = StepF<12>(d, a, b, c, x[5], 0x4787c62a);
    c = StepF<17>(c, d, a, b, x[6], 0xa8304613);
    b = StepF<22>(b, c, d, a, x[7], 0xfd469501);
    a = StepF<7>(a, b, c, d, x[8], 0x698098d8);
    d = StepF<12>(d, a, b, c, x[9], 0x8b44f7af);
    c = StepF<17>(c, d, a, b, x[10], 0xffff5bb1);
    b = StepF<22>(b, c, d, a, x[11], 0x895cd7be);
    a = StepF<7>(a, b, c, d, x[12], 0x6b901122);
    d = StepF<12>(d, a, b, c, x[13], 0xfd987193);
    c = StepF<17>(c, d, a, b, x[14], 0xa679438e);
    b = StepF<22>(b, c, d, a, x[15], 0x49b40821);
    // From here the word index starts at 1 and advances by 5 modulo 16: 1, 6, 11, 0, 5 and so on,
    // which still uses each word once.
    a = StepG<5>(a, b, c, d, x[1], 0xf61e2562);
    d = StepG<9>(d, a, b, c, x[6], 0xc040b340);
    c = StepG<14>(c, d, a, b, x[11], 0x265e5a51);
    b = StepG<20>(b, c, d, a, x[0], 0xe9b6c7aa);
    a = StepG<5>(a, b, c, d, x[5], 0xd62f105d);
    d = StepG<9>(d, a, b, c, x[10], 0x02441453);
    c = StepG<14>(c, d, a, b, x[15], 0xd8a1e681);
    b = StepG<20>(b, c, d, a, x[4], 0xe7d3fbc8);
    a = StepG<5>(a, b, c, d, x[9], 0x21e1cde6);
    d = StepG<9>(d, a, b, c, x[14], 0xc33707d6);
    c = StepG<14>(c, d, a, b, x[3], 0xf4d50d87);
    b = StepG<20>(b, c, d, a, x[8], 0x455a14ed);
    a = StepG<5>(a, b, c, d, x[13], 0xa9e3e905);
    d = StepG<9>(d, a, b, c, x[2], 0xfcefa3f8);
    c = StepG<14>(c, d, a, b, x[7], 0x676f02d9);
    b = StepG<20>(b, c, d, a, x[12], 0x8d2a4c8a);
    // The index now starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
    a = StepH<4>(a, b, c, d, x[5], 0xfffa3942);
    d = StepH<11>(d, a, b, c, x[8], 0x8771f681);
    c = StepH<16>(c, d, a, b, x[11], 0x6d9d6122);
    b = StepH<23>(b, c, d, a, x[14], 0xfde5380c);
    a = StepH<4>(a, b, c, d, x[1], 0xa4beea44);
    d = StepH<11>(d, a, b, c, x[4], 0x4bdecfa9);
    c = StepH<16>(c, d, a, b, x[7], 0xf6bb4b60);
    b = StepH<23>(b, c, d, a, x[10], 0xbebfbc70);
    a = StepH<4>(a, b, c, d, x[13], 0x289b7ec6);
    d = StepH<11>(d, a, b, c, x[0], 0xeaa127fa);
    c = StepH<16>(c, d, a, b, x[3], 0xd4ef3085);
    b = StepH<23>(b, c, d, a, x[6], 0x04881d05);
    a = StepH<4>(a, b, c, d, x[9], 0xd9d4d039);
    d = StepH<11>(d, a, b, c, x[12], 0xe6db99e5);
    c = StepH<16>(c, d, a, b, x[15], 0x1fa27cf8);
    b = StepH<23>(b, c, d, a, x[2], 0xc4ac5665);
    // The index now starts at 0 and advances by 7 modulo 16: 0, 7, 14, 5, 12.
    a = StepI<6>(a, b, c, d, x[0], 0xf4292244);
    d = StepI<10>(d, a, b, c, x[7], 0x432aff97);
    c = StepI<15>(c, d, a, b, x[14], 0xab9423a7);
    b = StepI<21>(b, c, d, a, x[5], 0xfc93a039);
    a = StepI<6>(a, b, c, d, x[12], 0x655b59c3);
    d = StepI<10>(d, a, b, c, x[3], 0x8f0ccc92);
    c = StepI<15>(c, d, a, b, x[10], 0xffeff47d);
    b = StepI<21>(b, c, d, a, x[1], 0x85845dd1);
    a = StepI<6>(a, b, c, d, x[8], 0x6fa87e4f);
    d = StepI<10>(d, a, b, c, x[15], 0xfe2ce6e0);
    c = StepI<15>(c, d, a, b, x[6], 0xa3014314);
    b = StepI<21>(b, c, d, a, x[13], 0x4e0811a1);
    a = StepI<6>(a, b, c, d, x[4], 0xf7537e82);
    d = StepI<10>(d, a, b, c, x[11], 0xbd3af235);
    c = StepI<15>(c, d, a, b, x[2], 0x2ad7d2bb);
    b = StepI<21>(b, c, d, a, x[9], 0xeb86d391);

    a += a0;
    b += b0;
    c += c0;
    d += d0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

uint8_t* Bytes(MD5Context* context) {
  return reinterpret_cast<uint8_t*>(*context);
}

void LoadWords(MD5Context* context, size_t offset, uint32_t* words, int n) {
  std::memcpy(words, Bytes(context) + offset, n * sizeof(uint32_t));
}

void StoreWords(const uint32_t* words, int n, size_t offset,
                MD5Context* context) {
  std::memcpy(Bytes(context) + offset, words, n * sizeof(uint32_t));
}

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

void MD5Init(MD5Context* context) {
  const uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu,
                             0x10325476u};
  const uint32_t bits[2] = {0, 0};
  // Clears the block buffer too, so the context holds no indeterminate bytes before the first
  // update.
  std::memset(*context, 0, sizeof(MD5Context));
  StoreWords(state, 4, kStateOffset, context);
  StoreWords(bits, 2, kBitsOffset, context);
}

void MD5Update(MD5Context* context, const uint8_t* data, unsigned int length) {
  // Returns before `data` is touched, so the pointer is not read for an empty piece.
  if (length == 0) return;
  uint32_t state[4];
  uint32_t bits[2];
  LoadWords(context, kStateOffset, state, 4);
  LoadWords(context, kBitsOffset, bits, 2);
  uint8_t* buffer = Bytes(context) + kBufferOffset;

  // The low word alone is enough, because a block is 512 bits and 2^32 is a multiple of 512. A
  // count of 560 bits is 70 bytes, which leaves 6 in the buffer. This must be computed before the
  // new length is added.
  const size_t buffered = (bits[0] >> 3) % kBlockSize;
  // The length is widened before the shift, since 2^29 bytes or more would overflow 32 bits when
  // turned into bits. The sum wraps modulo 2^64.
  const uint64_t total_bits =
      ((uint64_t{bits[1]} << 32) | bits[0]) + (uint64_t{length} << 3);
  bits[0] = static_cast<uint32_t>(total_bits);
  bits[1] = static_cast<uint32_t>(total_bits >> 32);
  // Saved ahead of the early return below, which would otherwise lose the count of the bytes it
  // buffers.
  StoreWords(bits, 2, kBitsOffset, context);

  size_t remaining = length;
  if (buffered > 0) {
    const size_t room = kBlockSize - buffered;
    if (remaining < room) {
      std::memcpy(buffer + buffered, data, remaining);
      // No block was completed, so the stored state words are still right and need no write.
      return;
    }
    std::memcpy(buffer + buffered, data, room);
    Md5Blocks(state, buffer, 1);
    data += room;
    remaining -= room;
  }
  // Whole blocks are compressed straight from the caller's memory. With 6 bytes buffered and 130
  // new ones, 58 fill the buffer, one block is taken from `data` and 8 bytes remain.
  const size_t blocks = remaining / kBlockSize;
  Md5Blocks(state, data, blocks);
  data += blocks * kBlockSize;
  remaining -= blocks * kBlockSize;
  if (remaining > 0) std::memcpy(buffer, data, remaining);
  StoreWords(state, 4, kStateOffset, context);
}

void MD5Final(MD5Digest* digest, MD5Context* context) {
  uint32_t bits[2];
  // The length must be read before padding, because MD5Update adds the padding bytes to the stored
  // count as well.
  LoadWords(context, kBitsOffset, bits, 2);
  uint8_t length_bytes[8];
  StoreLittleEndian32(bits[0], length_bytes);
  StoreLittleEndian32(bits[1], length_bytes + 4);

  // A one bit, zeros up to 56 bytes into a block, then the bit length.
  const size_t buffered = (bits[0] >> 3) % kBlockSize;
  // The result lies between 1 and 64, so it fits `padding` and leaves room for the mandatory one
  // bit. With 3 bytes buffered it is 53; with 56 it is 64, which pushes the length into an extra
  // block.
  const size_t pad_length =
      buffered < 56 ? 56 - buffered : kBlockSize + 56 - buffered;
  uint8_t padding[kBlockSize] = {0x80};
  MD5Update(context, padding, static_cast<unsigned int>(pad_length));
  // Exactly 56 bytes are buffered at this point, so these 8 complete the block and force the last
  // compression. Only then are the state words final.
  MD5Update(context, length_bytes, sizeof(length_bytes));

  uint32_t state[4];
  LoadWords(context, kStateOffset, state, 4);
  for (int i = 0; i < 4; ++i) StoreLittleEndian32(state[i], digest->a + 4 * i);
  std::memset(*context, 0, sizeof(MD5Context));
}

void MD5Sum(const void* data, unsigned int length, MD5Digest* digest) {
  MD5Context context;
  MD5Init(&context);
  MD5Update(&context, static_cast<const uint8_t*>(data), length);
  MD5Final(digest, &context);
}

std::string MD5DigestToBase16(const MD5Digest& digest) {
  // Sized up front to 32 characters, so byte i lands at positions 2i and 2i + 1; a byte 0x0f
  // becomes "0f" with its leading zero kept.
  std::string text(2 * sizeof(digest.a), '\0');
  for (size_t i = 0; i < sizeof(digest.a); ++i) {
    text[2 * i] = kHexDigits[digest.a[i] >> 4];
    text[2 * i + 1] = kHexDigits[digest.a[i] & 0x0f];
  }
  return text;
}

std::string MD5String(const std::string& str) {
  MD5Context context;
  MD5Init(&context);
  // Strings longer than an unsigned int are fed in pieces.
  constexpr size_t kMaxPiece = std::numeric_limits<unsigned int>::max();
  const uint8_t* data = reinterpret_cast<const uint8_t*>(str.data());
  size_t remaining = str.size();
  while (remaining > 0) {
    // Capping the piece keeps the cast below from dropping high bits. An empty string skips the
    // loop and still gets padded by MD5Final.
    const size_t piece = remaining < kMaxPiece ? remaining : kMaxPiece;
    MD5Update(&context, data, static_cast<unsigned int>(piece));
    data += piece;
    remaining -= piece;
  }
  MD5Digest digest;
  MD5Final(&digest, &context);
  return MD5DigestToBase16(digest);
}

std::string MD5String(const char* data, unsigned int length) {
  MD5Digest digest;
  MD5Sum(data, length, &digest);
  return MD5DigestToBase16(digest);
}

}  // namespace lumo
