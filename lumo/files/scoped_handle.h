#ifndef LUMO_FILES_SCOPED_HANDLE_H_
#define LUMO_FILES_SCOPED_HANDLE_H_

#include "lumo/base/export.h"
#include "lumo/files/platform_file.h"

namespace lumo {
namespace win {

// Sole owner of one open file handle (a HANDLE on Windows, a file
// descriptor elsewhere), closed when the owner is destroyed or given another
// handle. Move-only; one thread at a time.
class LUMO_EXPORT ScopedHandle {
 public:
  ScopedHandle() = default;
  // Takes ownership of `handle`; an invalid value leaves the owner empty.
  explicit ScopedHandle(PlatformFile handle);
  ScopedHandle(ScopedHandle&& other) noexcept;
  ScopedHandle& operator=(ScopedHandle&& other) noexcept;
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle();

  bool IsValid() const { return IsValidPlatformFile(handle_); }
  PlatformFile Get() const { return handle_; }

  // Closes the handle held before, then owns `handle`.
  void Set(PlatformFile handle);
  // Gives up ownership without closing; the owner is empty afterwards.
  PlatformFile Take();
  // Closes the handle if one is held.
  void Close();

 private:
  PlatformFile handle_ = kInvalidPlatformFile;
};

}  // namespace win
}  // namespace lumo

#endif  // LUMO_FILES_SCOPED_HANDLE_H_
