#include <errno.h>
#include <unistd.h>

#include "lumo/files/scoped_handle.h"

namespace lumo {
namespace win {

void ScopedHandle::Close() {
  if (!IsValid()) return;
  // The descriptor is released even when close reports an error (EINTR
  // included), so it is never closed twice. The caller's errno is kept.
  const int saved_errno = errno;
  close(handle_);
  handle_ = kInvalidPlatformFile;
  errno = saved_errno;
}

}  // namespace win
}  // namespace lumo
