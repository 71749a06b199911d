#ifndef LUMO_FILES_PLATFORM_FILE_H_
#define LUMO_FILES_PLATFORM_FILE_H_

namespace lumo {

// The operating system's handle of an open file: a file descriptor here.
using PlatformFile = int;

// The value that holds no file. Every negative descriptor counts as none.
inline constexpr PlatformFile kInvalidPlatformFile = -1;

}  // namespace lumo

#endif  // LUMO_FILES_PLATFORM_FILE_H_
