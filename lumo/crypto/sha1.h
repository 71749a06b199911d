#ifndef LUMO_CRYPTO_SHA1_H_
#define LUMO_CRYPTO_SHA1_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lumo/base/export.h"

// SHA-1 message digests (FIPS 180-1, RFC 3174). SHA-1 is no longer safe
// against collisions; it is here for protocols that name it. On processors
// with the SHA instruction extensions the blocks are processed with them,
// otherwise in plain code; both give the same digests.

namespace lumo {

namespace internal {
class SecureHashAlgorithmTestPeer;
// Processes `count` consecutive 64-byte blocks into the five hash words.
using Sha1BlockFunction = void (*)(uint32_t* hash, const uint8_t* blocks,
                                   size_t count);
}  // namespace internal

// One SHA-1 computation. Feed it with Update, finish it with Final, then read
// Digest. Not thread-safe: one thread at a time per object.
class LUMO_EXPORT SecureHashAlgorithm {
 public:
  static constexpr size_t kDigestSizeBytes = 20;

  // Constructs a computation ready for Update (calls Init).
  SecureHashAlgorithm();

  // Restarts: the standard initial hash, an empty buffer, a zero length.
  void Init();

  // Appends `data[0, length)` to the message. A zero length does nothing.
  void Update(const void* data, unsigned int length);

  // Pads the message and processes the last block(s). After this, Digest()
  // holds the result; call Init before reusing the object.
  void Final();

  // The 20 digest bytes; meaningful only after Final.
  const uint8_t* Digest() const;

 private:
  friend class internal::SecureHashAlgorithmTestPeer;

  static constexpr size_t kBlockSize = 64;

  // The hash words while computing; the digest bytes after Final.
  uint32_t hash_[5];
  // Bytes of a block not yet processed.
  uint8_t buffer_[kBlockSize];
  size_t buffered_ = 0;
  uint64_t length_bits_ = 0;
  internal::Sha1BlockFunction process_blocks_;
};

// Writes the 20-byte digest of `data[0, length)` to `out`.
LUMO_EXPORT void SHA1HashBytes(const uint8_t* data, unsigned int length,
                               uint8_t* out);

// The digest of `data[0, length)`.
LUMO_EXPORT std::array<uint8_t, SecureHashAlgorithm::kDigestSizeBytes> SHA1Hash(
    const uint8_t* data, unsigned int length);

// The 20 raw digest bytes (not hexadecimal) of the bytes of `str`.
LUMO_EXPORT std::string SHA1HashString(const std::string& str);

}  // namespace lumo

#endif  // LUMO_CRYPTO_SHA1_H_
