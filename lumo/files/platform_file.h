#ifndef LUMO_FILES_PLATFORM_FILE_H_
#define LUMO_FILES_PLATFORM_FILE_H_

#include <cstdint>

namespace lumo {

#if defined(_WIN32)
// The operating system's handle of an open file: a HANDLE.
using PlatformFile = void*;

// The value that holds no file (INVALID_HANDLE_VALUE). A null handle counts
// as none too.
inline PlatformFile const kInvalidPlatformFile =
    reinterpret_cast<PlatformFile>(~uintptr_t{0});

inline bool IsValidPlatformFile(PlatformFile file) {
  return file != kInvalidPlatformFile && file != nullptr;
}
#else
// The operating system's handle of an open file: a file descriptor.
using PlatformFile = int;

// The value that holds no file. Every negative descriptor counts as none.
inline constexpr PlatformFile kInvalidPlatformFile = -1;

inline bool IsValidPlatformFile(PlatformFile file) { return file >= 0; }
#endif

}  // namespace lumo

#endif  // LUMO_FILES_PLATFORM_FILE_H_
