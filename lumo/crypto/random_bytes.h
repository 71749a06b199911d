#ifndef LUMO_CRYPTO_RANDOM_BYTES_H_
#define LUMO_CRYPTO_RANDOM_BYTES_H_

#include <cstddef>
#include <cstdint>

#include "lumo/base/export.h"

namespace lumo {

// Fills `out[0, length)` with bytes from the operating system's
// cryptographically strong random source, the one the cipher draws its
// padding from: what a host uses to make a cipher key (16 bytes) or any
// other secret. Returns true on success. Returns false only when the system
// refuses to give random bytes; the contents of `out` are then not to be
// used. A zero `length` succeeds and touches nothing (`out` may be null).
// Thread-safe; never blocks once the system's pool has been seeded at boot.
[[nodiscard]] LUMO_EXPORT bool RandomBytes(uint8_t* out, size_t length);

}  // namespace lumo

#endif  // LUMO_CRYPTO_RANDOM_BYTES_H_
