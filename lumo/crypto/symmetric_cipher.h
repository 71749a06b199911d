#ifndef LUMO_CRYPTO_SYMMETRIC_CIPHER_H_
#define LUMO_CRYPTO_SYMMETRIC_CIPHER_H_

#include <cstdint>

#include "lumo/base/export.h"

// Encryption of byte strings with a caller-supplied 16-byte key, using TEA
// (16 cycles) on 8-byte blocks in one of two chaining modes.
//
// The plaintext is framed before it is enciphered: one header byte whose low
// three bits are the pad count p (its high five bits are random), p random
// padding bytes, two random salt bytes, the message, and seven zero bytes.
// p makes the framed length a multiple of 8, so a message of n bytes becomes
// VuSymmetricEncrypt2Length(n) ciphertext bytes. The random bytes come from
// the operating system's cryptographic random source, so encrypting the same
// message twice gives different ciphertexts.
//
// The Symmetric2 pair chains every block with both the previous ciphertext
// block and the previous cipher input; the Symmetry pair is plain cipher
// block chaining with a zero initialisation vector. Both use the same framing
// and the same lengths, but a ciphertext only decrypts with its own mode.
//
// What decryption detects. The decrypter checks the lengths, the pad count
// and the seven zero bytes at the end; there is no authentication tag, and
// what the zero check catches depends on the mode:
// - Symmetric2 carries a change in any block into every later block, so a
//   wrong key, a changed bit anywhere, blocks cut, reordered or taken from
//   another ciphertext all garble the zero bytes and fail (short of a 2^-56
//   chance).
// - Symmetry (plain chaining) confines a change to the block changed and
//   the one after it. A wrong key, any change to the last block and a cut at
//   the end fail. A change in any earlier block does not: it is accepted and
//   the text comes out silently garbled (in the second-last block, only the
//   bits that land on the zero bytes are caught). Blocks cut from the front,
//   reordered, or taken from another ciphertext under the same key are
//   accepted the same way.
// Neither mode shows who made a ciphertext, nor stops a whole ciphertext
// from being replayed, and neither withstands a deliberate forger; a caller
// that needs integrity puts a message authentication code over the
// ciphertext, and a caller that needs at least accidental damage caught
// uses Symmetric2.
//
// Keys are read from their first 16 bytes; later bytes are ignored. The
// library holds no key of its own. All functions are stateless and may be
// called from any thread at any time.

namespace lumo {

// The ciphertext length for a message of `length` bytes, for both modes:
// length + 10 rounded up to a multiple of 8 (so at least 16). Returns 0 when
// that length does not fit in an unsigned int (messages above 4294967278
// bytes), which no encryption can produce.
LUMO_EXPORT unsigned int VuSymmetricEncrypt2Length(unsigned int length);

// Encrypts `input[0, input_length)` with `key`. On success writes exactly
// VuSymmetricEncrypt2Length(input_length) bytes to `output`, which the caller
// sizes, and stores that count in `*output_length` (its value on entry is
// ignored). Fails, with `*output_length` set to 0 and nothing written, when
// `key_length` is below 16, when the message is too long for any ciphertext,
// or when the system's random source fails. `output` must not overlap
// `input`.
LUMO_EXPORT void VuSymmetricEncrypt2(const uint8_t* input,
                                     unsigned int input_length,
                                     const uint8_t* key,
                                     unsigned int key_length, uint8_t* output,
                                     unsigned int* output_length);

// Decrypts a VuSymmetricEncrypt2 ciphertext. `*output_length` is the capacity
// of `output` on entry and the message length on success. Returns false when
// the key is shorter than 16 bytes, when `input_length` is not a multiple of
// 8 or is below 16, when the pad count does not fit the input, or when the
// capacity is too small; in these cases nothing is written and
// `*output_length` is unchanged. Returns false as well when a trailer byte is
// not zero (a wrong key or a damaged ciphertext; see above for what is
// caught): then `*output_length` and message bytes in `output` have already
// been written and are to be treated as garbage. `output` may be `input`
// itself (decryption in place).
LUMO_EXPORT bool VuSymmetricDecrypt2(const uint8_t* input,
                                     unsigned int input_length,
                                     const uint8_t* key,
                                     unsigned int key_length, uint8_t* output,
                                     unsigned int* output_length);

// As VuSymmetricEncrypt2, in plain cipher block chaining.
LUMO_EXPORT void VuSymmetryEncrypt(const uint8_t* input,
                                   unsigned int input_length,
                                   const uint8_t* key, unsigned int key_length,
                                   uint8_t* output,
                                   unsigned int* output_length);

// As VuSymmetricDecrypt2, for VuSymmetryEncrypt ciphertexts. A true result
// does not mean that the text is intact: damage before the last block may go
// undetected (see above).
LUMO_EXPORT bool VuSymmetryDecrypt(const uint8_t* input,
                                   unsigned int input_length,
                                   const uint8_t* key, unsigned int key_length,
                                   uint8_t* output,
                                   unsigned int* output_length);

}  // namespace lumo

#endif  // LUMO_CRYPTO_SYMMETRIC_CIPHER_H_
