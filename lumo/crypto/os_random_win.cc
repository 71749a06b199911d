#include <limits>

#include "lumo/base/internal/windows_include.h"
// After <windows.h>, which bcrypt.h needs for its types.
#include <bcrypt.h>

#include "lumo/crypto/os_random_internal.h"

namespace lumo::internal {

bool OsRandomBytes(uint8_t* out, size_t len) {
  // The system's preferred generator, without opening an algorithm handle.
  // One call takes at most a ULONG of bytes.
  constexpr size_t kMaxChunk = std::numeric_limits<ULONG>::max();
  while (len > 0) {
    const ULONG chunk = static_cast<ULONG>(len < kMaxChunk ? len : kMaxChunk);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, out, chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return false;
    }
    out += chunk;
    len -= chunk;
  }
  return true;
}

}  // namespace lumo::internal
