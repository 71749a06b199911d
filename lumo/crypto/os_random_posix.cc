#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "lumo/crypto/os_random_internal.h"

namespace lumo::internal {
namespace {

// For kernels without getrandom(2): the same pool through the device file.
bool ReadUrandom(uint8_t* out, size_t len) {
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  while (len > 0) {
    const ssize_t got = read(fd, out, len);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    out += got;
    len -= static_cast<size_t>(got);
  }
  close(fd);
  return ok;
}

}  // namespace

bool OsRandomBytes(uint8_t* out, size_t len) {
  while (len > 0) {
    // Without flags getrandom blocks only until the pool has been seeded
    // once at boot, and then never again.
    const ssize_t got = getrandom(out, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return ReadUrandom(out, len);
      return false;
    }
    out += got;
    len -= static_cast<size_t>(got);
  }
  return true;
}

}  // namespace lumo::internal
