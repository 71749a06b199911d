#ifndef LUMO_CRYPTO_SYMMETRIC_CIPHER_INTERNAL_H_
#define LUMO_CRYPTO_SYMMETRIC_CIPHER_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "absl/functional/function_ref.h"

namespace lumo::internal {

enum class ChainingMode {
  // C_i = E(P_i ^ C_(i-1)) ^ X_(i-1), where X_i = P_i ^ C_(i-1) is the cipher
  // input (VuSymmetricEncrypt2 / VuSymmetricDecrypt2).
  kDoubleFeedback,
  // C_i = E(P_i ^ C_(i-1)) (VuSymmetryEncrypt / VuSymmetryDecrypt).
  kBlockChaining,
};

// Fills `out[0, len)` with random bytes; returns false if it cannot.
using RandomFill = absl::FunctionRef<bool(uint8_t* out, size_t len)>;

// The framing and chaining behind the public functions, with the source of
// the header, padding and salt bytes as a parameter (the public functions
// pass the operating system's random source; tests pass fixed bytes to get
// reproducible ciphertexts). At most 10 bytes are asked for, in one call.
void SymmetricEncrypt(ChainingMode mode, const uint8_t* input,
                      unsigned int input_length, const uint8_t* key,
                      unsigned int key_length, uint8_t* output,
                      unsigned int* output_length, RandomFill random);

bool SymmetricDecrypt(ChainingMode mode, const uint8_t* input,
                      unsigned int input_length, const uint8_t* key,
                      unsigned int key_length, uint8_t* output,
                      unsigned int* output_length);

}  // namespace lumo::internal

#endif  // LUMO_CRYPTO_SYMMETRIC_CIPHER_INTERNAL_H_
