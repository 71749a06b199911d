/*
 * Computes SHA-1 digests incrementally, with the block routine chosen once per process from the
 * CPU's features and stored as a pointer in each object. Update compresses full blocks and buffers
 * the remainder, and Final pads in a local array, then turns the hash words into digest bytes in
 * place. Because of that reuse, Digest is read after Final, and Init must come before the next
 * message. The free functions wrap this sequence for a single buffer or string.
 */
#include "lumo/crypto/sha1.h"

#include <bit>
#include <cstring>
#include <limits>

#include "lumo/crypto/cpu_features_internal.h"
#include "lumo/crypto/sha1_internal.h"

namespace lumo {
namespace internal {
namespace {

constexpr uint32_t kInitialHash[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu,
                                      0x10325476u, 0xC3D2E1F0u};

uint32_t LoadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void StoreBigEndian32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Word t of the schedule, kept in a ring of the last 16 words.
inline uint32_t Schedule(uint32_t* w, int t) {
  if (t >= 16) {
    // Slot t & 15 still holds word t - 16 until it is overwritten here. For t = 16 the inputs are
    // slots 13, 8, 2 and 0. Each word builds on earlier ones, so t must advance by one with no
    // gaps.
    w[t & 15] = std::rotl(
        w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
  }
  return w[t & 15];
}

inline void Round(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                  uint32_t& e, uint32_t f, uint32_t k, uint32_t w) {
  // Computed first because it needs the old a and e. The assignments then run from e back to a so
  // that each value is passed on before it is replaced.
  const uint32_t temp = std::rotl(a, 5) + f + e + k + w;
  e = d;
  d = c;
  c = std::rotl(b, 30);
  b = a;
  a = temp;
}

}  // namespace

void Sha1BlocksPortable(uint32_t* hash, const uint8_t* blocks, size_t count) {
  for (; count > 0; --count, blocks += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian32(blocks + 4 * i);
    uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3], e = hash[4];
    int t = 0;
    for (; t < 20; ++t) {
      // Takes c's bit where b is 1 and d's where it is 0. The function value is evaluated before
      // Round changes the variables it is built from.
      Round(a, b, c, d, e, d ^ (b & (c ^ d)), 0x5A827999u, Schedule(w, t));
    }
    for (; t < 40; ++t) {
      Round(a, b, c, d, e, b ^ c ^ d, 0x6ED9EBA1u, Schedule(w, t));
    }
    for (; t < 60; ++t) {
      // The majority of the three bits: with b=1, c=0, d=1 the second term gives 1.
      Round(a, b, c, d, e, (b & c) | (d & (b | c)), 0x8F1BBCDCu,
            Schedule(w, t));
    }
    for (; t < 80; ++t) {
      Round(a, b, c, d, e, b ^ c ^ d, 0xCA62C1D6u, Schedule(w, t));
    }
    hash[0] += a;
    hash[1] += b;
    hash[2] += c;
    hash[3] += d;
    hash[4] += e;
  }
}

Sha1BlockFunction ChooseSha1Blocks() {
  // The static makes the CPU check happen on the first call, and its initialisation is
  // thread-safe.
  static const Sha1BlockFunction chosen =
      CpuHasShaNi() ? Sha1BlocksShaNi : Sha1BlocksPortable;
  return chosen;
}

}  // namespace internal

SecureHashAlgorithm::SecureHashAlgorithm()
    : process_blocks_(internal::ChooseSha1Blocks()) {
  Init();
}

void SecureHashAlgorithm::Init() {
  std::memcpy(hash_, internal::kInitialHash, sizeof(hash_));
  buffered_ = 0;
  length_bits_ = 0;
}

void SecureHashAlgorithm::Update(const void* data, unsigned int length) {
  if (length == 0) return;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Widened before the shift so that a large length does not lose its top bits.
  length_bits_ += uint64_t{length} << 3;
  size_t remaining = length;
  if (buffered_ > 0) {
    const size_t room = kBlockSize - buffered_;
    // A piece that exactly fills the buffer does not return here; it is compressed at once.
    // Between calls `buffered_` therefore stays between 0 and 63.
    if (remaining < room) {
      std::memcpy(buffer_ + buffered_, bytes, remaining);
      buffered_ += remaining;
      return;
    }
    std::memcpy(buffer_ + buffered_, bytes, room);
    process_blocks_(hash_, buffer_, 1);
    buffered_ = 0;
    bytes += room;
    remaining -= room;
  }
  const size_t blocks = remaining / kBlockSize;
  if (blocks > 0) process_blocks_(hash_, bytes, blocks);
  bytes += blocks * kBlockSize;
  remaining -= blocks * kBlockSize;
  if (remaining > 0) std::memcpy(buffer_, bytes, remaining);
  // Set even when it is 0. Older bytes may remain in `buffer_`, but they are ignored because this
  // count bounds what is read.
  buffered_ = remaining;
}

void SecureHashAlgorithm::Final() {
  // A one bit, zeros up to 56 bytes into a block, then the big-endian bit
  // length; one or two blocks in all.
  uint8_t tail[2 * kBlockSize] = {};
  std::memcpy(tail, buffer_, buffered_);
  tail[buffered_] = 0x80;
  // The marker byte and the 8 length bytes must fit behind the data. With 55 bytes buffered, 55 +
  // 1 + 8 = 64 fills one block; with 56 a second is needed.
  const size_t tail_length = buffered_ < 56 ? kBlockSize : 2 * kBlockSize;
  internal::StoreBigEndian32(static_cast<uint32_t>(length_bits_ >> 32),
                             tail + tail_length - 8);
  internal::StoreBigEndian32(static_cast<uint32_t>(length_bits_),
                             tail + tail_length - 4);
  // Calls the block routine directly rather than Update, so the padding never enters
  // `length_bits_`.
  process_blocks_(hash_, tail, tail_length / kBlockSize);
  buffered_ = 0;

  uint8_t* digest = reinterpret_cast<uint8_t*>(hash_);
  for (int i = 0; i < 5; ++i) {
    // The word is passed by value before its own four bytes are overwritten, so converting in
    // place is fine on either byte order.
    internal::StoreBigEndian32(hash_[i], digest + 4 * i);
  }
}

const uint8_t* SecureHashAlgorithm::Digest() const {
  // Points into the object, so the bytes last only until it is reinitialised, updated with a full
  // block or destroyed.
  return reinterpret_cast<const uint8_t*>(hash_);
}

void SHA1HashBytes(const uint8_t* data, unsigned int length, uint8_t* out) {
  SecureHashAlgorithm sha;
  sha.Update(data, length);
  sha.Final();
  std::memcpy(out, sha.Digest(), SecureHashAlgorithm::kDigestSizeBytes);
}

std::array<uint8_t, SecureHashAlgorithm::kDigestSizeBytes> SHA1Hash(
    const uint8_t* data, unsigned int length) {
  std::array<uint8_t, SecureHashAlgorithm::kDigestSizeBytes> digest;
  SHA1HashBytes(data, length, digest.data());
  return digest;
}

std::string SHA1HashString(const std::string& str) {
  SecureHashAlgorithm sha;
  // Strings longer than an unsigned int are fed in pieces.
  constexpr size_t kMaxPiece = std::numeric_limits<unsigned int>::max();
  const char* data = str.data();
  size_t remaining = str.size();
  while (remaining > 0) {
    const size_t piece = remaining < kMaxPiece ? remaining : kMaxPiece;
    sha.Update(data, static_cast<unsigned int>(piece));
    data += piece;
    remaining -= piece;
  }
  sha.Final();
  // The explicit length is needed because a digest can contain zero bytes, which would end a C
  // string early.
  return std::string(reinterpret_cast<const char*>(sha.Digest()),
                     SecureHashAlgorithm::kDigestSizeBytes);
}

}  // namespace lumo
