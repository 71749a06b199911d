#ifndef LUMO_CRYPTO_OS_RANDOM_INTERNAL_H_
#define LUMO_CRYPTO_OS_RANDOM_INTERNAL_H_

#include <cstddef>
#include <cstdint>

namespace lumo::internal {

// Fills `out[0, len)` with bytes from the operating system's cryptographically
// strong random source. Returns true on success; false only when the system
// refuses to give random bytes, in which case the contents of `out` must not
// be used. Thread-safe.
bool OsRandomBytes(uint8_t* out, size_t len);

}  // namespace lumo::internal

#endif  // LUMO_CRYPTO_OS_RANDOM_INTERNAL_H_
