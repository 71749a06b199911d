#include "lumo/base/internal/windows_include.h"
#include "lumo/files/scoped_handle.h"

namespace lumo {
namespace win {

void ScopedHandle::Close() {
  if (!IsValid()) return;
  // The caller's last error is kept: closing is clean-up.
  const DWORD saved_error = GetLastError();
  CloseHandle(handle_);
  handle_ = kInvalidPlatformFile;
  SetLastError(saved_error);
}

}  // namespace win
}  // namespace lumo
