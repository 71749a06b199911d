/*
 * Answers empty requests itself and passes others unchanged to the system's random source.
 */
#include "lumo/crypto/random_bytes.h"

#include "lumo/crypto/os_random_internal.h"

namespace lumo {

bool RandomBytes(uint8_t* out, size_t length) {
  return length == 0 || internal::OsRandomBytes(out, length);
}

}  // namespace lumo
