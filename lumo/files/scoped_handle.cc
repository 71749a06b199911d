/*
 * Passes a handle from owner to owner, emptying the source first, so that only one of them closes
 * it.
 */
#include "lumo/files/scoped_handle.h"

#include <utility>

namespace lumo {
namespace win {

ScopedHandle::ScopedHandle(PlatformFile handle) { Set(handle); }

ScopedHandle::ScopedHandle(ScopedHandle&& other) noexcept
    : handle_(other.Take()) {}

ScopedHandle& ScopedHandle::operator=(ScopedHandle&& other) noexcept {
  if (this != &other) Set(other.Take());
  return *this;
}

ScopedHandle::~ScopedHandle() { Close(); }

void ScopedHandle::Set(PlatformFile handle) {
  // Closing first would leave the owner holding a closed handle when it is given the one it has.
  if (handle == handle_) return;
  Close();
  handle_ = IsValidPlatformFile(handle) ? handle : kInvalidPlatformFile;
}

PlatformFile ScopedHandle::Take() {
  return std::exchange(handle_, kInvalidPlatformFile);
}

}  // namespace win
}  // namespace lumo
