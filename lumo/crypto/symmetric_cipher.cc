/*
 * Encrypts by assembling the framed plaintext one 8-byte block at a time, without a buffer of
 * message size, and decrypts by the reverse walk. Both directions compute the same layout of head,
 * message and zero trailer from the constants below, so a change to one must be made in the other.
 * Encryption does everything that can fail before its first output byte; decryption must decipher
 * the first block to learn the pad count before it can check the capacity. The public functions
 * only pick the chaining mode and, for encryption, supply the random source.
 */
#include "lumo/crypto/symmetric_cipher.h"

#include <cstring>
#include <limits>

#include "lumo/crypto/os_random_internal.h"
#include "lumo/crypto/symmetric_cipher_internal.h"
#include "lumo/crypto/tea_internal.h"

namespace lumo {
namespace internal {
namespace {

constexpr unsigned int kMinKeyLength = 16;
constexpr size_t kBlockSize = 8;
// Header byte plus salt; the padding comes on top.
constexpr size_t kFixedHeadLength = 3;
constexpr size_t kTrailerLength = 7;
// Header, the most padding (7 bytes) and salt.
constexpr size_t kMaxHeadLength = kFixedHeadLength + 7;
constexpr uint8_t kPadCountMask = 0x07;

// The ciphertext length for a message of `length` bytes, computed wide so
// that it cannot wrap.
uint64_t FramedLength(unsigned int length) {
  // Rounds up to whole blocks: length 6 gives 16 and stays 16, length 7 gives 17 and becomes 24.
  const uint64_t unpadded =
      uint64_t{length} + kFixedHeadLength + kTrailerLength;
  return (unpadded + kBlockSize - 1) / kBlockSize * kBlockSize;
}

// One 8-byte block as the two big-endian words the cipher works on.
struct Block {
  // The zero defaults are relied on: a default Block serves as the predecessor of the first block
  // in both chains.
  uint32_t y = 0;
  uint32_t z = 0;

  static Block Load(const uint8_t* p) {
    return Block{LoadBigEndian32(p), LoadBigEndian32(p + 4)};
  }
  void Store(uint8_t* p) const {
    StoreBigEndian32(y, p);
    StoreBigEndian32(z, p + 4);
  }
  Block operator^(const Block& other) const {
    return Block{y ^ other.y, z ^ other.z};
  }
};

// Takes the block by value because TeaEncryptWords leaves its result in the words it is given.
Block Encipher(Block b, const TeaKey& key) {
  TeaEncryptWords(b.y, b.z, key);
  return b;
}

Block Decipher(Block b, const TeaKey& key) {
  TeaDecryptWords(b.y, b.z, key);
  return b;
}

// Undoes the chaining of one block; keeps the previous ciphertext block and
// (for the double feedback mode) the previous cipher input.
class BlockDecrypter {
 public:
  BlockDecrypter(ChainingMode mode, const TeaKey& key)
      : mode_(mode), key_(key) {}

  // Each call advances the chain, so blocks must be passed once each, in order from the first. The
  // ciphertext is copied before the caller stores anything, which lets output share the buffer.
  Block Next(const uint8_t* ciphertext) {
    const Block c = Block::Load(ciphertext);
    Block plain;
    if (mode_ == ChainingMode::kDoubleFeedback) {
      // Encryption made C = E(X) ^ X_prev with X = P ^ C_prev, so removing X_prev and deciphering
      // gives X, and X ^ C_prev gives P.
      const Block x = Decipher(c ^ prev_input_, key_);
      plain = x ^ prev_cipher_;
      prev_input_ = x;
    } else {
      plain = Decipher(c, key_) ^ prev_cipher_;
    }
    prev_cipher_ = c;
    return plain;
  }

 private:
  const ChainingMode mode_;
  const TeaKey key_;
  Block prev_cipher_;
  Block prev_input_;
};

}  // namespace

void SymmetricEncrypt(ChainingMode mode, const uint8_t* input,
                      unsigned int input_length, const uint8_t* key,
                      unsigned int key_length, uint8_t* output,
                      unsigned int* output_length, RandomFill random) {
  *output_length = 0;
  // The length is already 0, so each early return below reports failure with output untouched.
  if (key_length < kMinKeyLength) return;
  const uint64_t framed_length = FramedLength(input_length);
  if (framed_length > std::numeric_limits<unsigned int>::max()) return;

  // Pad count p makes 1 + p + 2 + n + 7 a multiple of the block size.
  const size_t pad =
      (kBlockSize - (input_length + 2) % kBlockSize) % kBlockSize;
  // For 5 message bytes pad is 1, so the head is 4 bytes, the message ends at 9 and the frame at
  // 16. For 6 bytes the outer modulo turns a pad of 8 into 0.
  const size_t head_length = kFixedHeadLength + pad;
  uint8_t head[kMaxHeadLength];
  if (!random(head, head_length)) return;
  // pad is at most 7, so it replaces the low three bits and leaves the random high five alone:
  // 0xC1 with pad 5 becomes 0xC5.
  head[0] = static_cast<uint8_t>((head[0] & ~kPadCountMask) | pad);

  const TeaKey words = LoadTeaKey(key);
  const size_t message_end = head_length + input_length;
  Block prev_cipher;
  Block prev_input;
  for (size_t offset = 0; offset < framed_length; offset += kBlockSize) {
    Block plain;
    // With 21 message bytes the head is 4 and the message ends at 25, so blocks 8 and 16 load
    // directly from input, while blocks 0 and 24 are staged.
    if (offset >= head_length && offset + kBlockSize <= message_end) {
      plain = Block::Load(input + (offset - head_length));
    } else {
      // A block that touches the head or the trailer is assembled byte by
      // byte; only the first two and the last two blocks can.
      uint8_t staged[kBlockSize];
      for (size_t i = 0; i < kBlockSize; ++i) {
        const size_t pos = offset + i;
        if (pos < head_length) {
          staged[i] = head[pos];
        } else if (pos < message_end) {
          staged[i] = input[pos - head_length];
        } else {
          staged[i] = 0;
        }
      }
      plain = Block::Load(staged);
    }
    const Block cipher_input = plain ^ prev_cipher;
    Block cipher = Encipher(cipher_input, words);
    if (mode == ChainingMode::kDoubleFeedback) {
      // The old prev_input must be mixed in before it is replaced, or the block would be combined
      // with its own cipher input.
      cipher = cipher ^ prev_input;
      prev_input = cipher_input;
    }
    // Output runs ahead of the message by head_length bytes, so with shared buffers later blocks
    // would read ciphertext as message.
    cipher.Store(output + offset);
    prev_cipher = cipher;
  }
  *output_length = static_cast<unsigned int>(framed_length);
}

bool SymmetricDecrypt(ChainingMode mode, const uint8_t* input,
                      unsigned int input_length, const uint8_t* key,
                      unsigned int key_length, uint8_t* output,
                      unsigned int* output_length) {
  if (key_length < kMinKeyLength) return false;
  if (input_length % kBlockSize != 0 || input_length < 2 * kBlockSize) {
    return false;
  }

  BlockDecrypter decrypter(mode, LoadTeaKey(key));
  uint8_t block[kBlockSize];
  // This block is kept for the loop below, which still has to take any message bytes from it.
  decrypter.Next(input).Store(block);
  const size_t pad = block[0] & kPadCountMask;
  // Only a 16-byte input with pad 7 fails here (7 + 10 = 17). Without the check the subtraction
  // below would wrap to a huge length.
  if (input_length < pad + kFixedHeadLength + kTrailerLength) return false;
  const unsigned int message_length = static_cast<unsigned int>(
      input_length - pad - kFixedHeadLength - kTrailerLength);
  // Last check before anything is written; up to here the caller's buffer and length are
  // unchanged.
  if (*output_length < message_length) return false;
  *output_length = message_length;

  const size_t head_length = kFixedHeadLength + pad;
  const size_t message_end = head_length + message_length;
  for (size_t offset = 0; offset < input_length; offset += kBlockSize) {
    // Block 0 was deciphered above; a second Next on it would put the chain out of step.
    if (offset > 0) {
      const Block plain = decrypter.Next(input + offset);
      if (offset >= head_length && offset + kBlockSize <= message_end) {
        // The head is at least 3 bytes, so in place this write ends 3 or more bytes before the end
        // of the block just loaded and cannot touch unread ciphertext.
        plain.Store(output + (offset - head_length));
        continue;
      }
      plain.Store(block);
    }
    for (size_t i = 0; i < kBlockSize; ++i) {
      const size_t pos = offset + i;
      if (pos < head_length) continue;  // header, padding and salt
      if (pos < message_end) {
        output[pos - head_length] = block[i];
      } else if (block[i] != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace internal

unsigned int VuSymmetricEncrypt2Length(unsigned int length) {
  const uint64_t framed = internal::FramedLength(length);
  // A real frame has at least 16 bytes, so 0 cannot be mistaken for a length.
  if (framed > std::numeric_limits<unsigned int>::max()) return 0;
  return static_cast<unsigned int>(framed);
}

void VuSymmetricEncrypt2(const uint8_t* input, unsigned int input_length,
                         const uint8_t* key, unsigned int key_length,
                         uint8_t* output, unsigned int* output_length) {
  internal::SymmetricEncrypt(internal::ChainingMode::kDoubleFeedback, input,
                             input_length, key, key_length, output,
                             output_length, internal::OsRandomBytes);
}

bool VuSymmetricDecrypt2(const uint8_t* input, unsigned int input_length,
                         const uint8_t* key, unsigned int key_length,
                         uint8_t* output, unsigned int* output_length) {
  return internal::SymmetricDecrypt(internal::ChainingMode::kDoubleFeedback,
                                    input, input_length, key, key_length,
                                    output, output_length);
}

void VuSymmetryEncrypt(const uint8_t* input, unsigned int input_length,
                       const uint8_t* key, unsigned int key_length,
                       uint8_t* output, unsigned int* output_length) {
  internal::SymmetricEncrypt(internal::ChainingMode::kBlockChaining, input,
                             input_length, key, key_length, output,
                             output_length, internal::OsRandomBytes);
}

bool VuSymmetryDecrypt(const uint8_t* input, unsigned int input_length,
                       const uint8_t* key, unsigned int key_length,
                       uint8_t* output, unsigned int* output_length) {
  return internal::SymmetricDecrypt(internal::ChainingMode::kBlockChaining,
                                    input, input_length, key, key_length,
                                    output, output_length);
}

}  // namespace lumo
