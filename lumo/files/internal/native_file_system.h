#ifndef LUMO_FILES_INTERNAL_NATIVE_FILE_SYSTEM_H_
#define LUMO_FILES_INTERNAL_NATIVE_FILE_SYSTEM_H_

// The operating-system calls behind File, the file utilities and
// FileEnumerator, one small function per system operation. Paths are
// converted to the system's own form at this border (FilePath's backslashes
// become "/"). Every function that fails leaves the reason in errno, the
// thread's last system error, for the caller to read or translate.

#include <cstdint>
#include <string>
#include <vector>

#include "lumo/files/file.h"
#include "lumo/files/file_enumerator.h"
#include "lumo/files/file_path.h"

namespace lumo {
namespace internal {

// Attribute bits of a directory entry, with the values of the Windows file
// attributes they stand for.
inline constexpr uint32_t kFileAttributeReadOnly = 0x1;  // No owner write.
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeNormal = 0x80;  // None of the others.
// A symbolic link. The directory bit then describes what the link points
// at, and the read-only bit is never set (a link's own mode is meaningless).
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;
inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;

// Refused paths are this long or longer, as on Windows (MAX_PATH).
inline constexpr size_t kMaxPathLength = 260;

// The path as the system takes it: separators turned into "/", trailing
// separators removed (so that a trailing "/" never makes the system follow a
// final symbolic link).
std::string NativePath(const FilePath& path);

// The attributes of `path` itself (a final symbolic link is not followed for
// the read-only and link bits), or kInvalidFileAttributes.
uint32_t GetFileAttributes(const FilePath& path);

// Gives the owner write permission back. Never touches a symbolic link.
bool ClearReadOnly(const FilePath& path);

// mkdir; `private_mode` gives only the owner access.
bool MakeDirectory(const FilePath& path, bool private_mode);
// rmdir: an empty directory (never a link's target).
bool RemoveDirectory(const FilePath& path);
// unlink: a file or a symbolic link itself.
bool RemoveFile(const FilePath& path);

// Copies the contents, permission bits and times of the regular file `from`
// (a final link is followed, as the system's copy does) to `to`; FIFOs and
// devices are refused (EINVAL). Either the whole copy
// appears at `to` or nothing changes there: with `fail_if_exists` the copy
// fails (EEXIST) when `to` exists; otherwise it replaces `to` in one rename.
bool CopyFileContents(const FilePath& from, const FilePath& to,
                      bool fail_if_exists);

// Renames `from` to `to`, replacing a file at `to`. A file is copied and its
// source removed when the two are on different file systems; a directory is
// not (the caller falls back to copying trees).
bool MovePathReplacing(const FilePath& from, const FilePath& to);
// The same, but fails with EEXIST when `to` exists.
bool MovePathNoReplace(const FilePath& from, const FilePath& to);
// Replaces the existing file `replaced` with the file `replacement`, which
// is gone afterwards. Fails with ENOENT when `replaced` does not exist.
bool ReplaceExistingFile(const FilePath& replaced, const FilePath& replacement);

// Whether the caller may add files to the directory `path` (or write the
// file `path`).
bool CanAddFile(const FilePath& path);

// The metadata of `path`, following a final symbolic link (a dangling link
// describes itself).
bool StatPath(const FilePath& path, File::Info* info);

// The metadata of the open file `fd`.
bool StatDescriptor(int fd, File::Info* info);

// The directory for temporary files ($TMPDIR, else /tmp), as the system
// gives it.
std::string TemporaryDirectory();
// The user's home directory ($HOME, else the password database), or empty.
std::string UserHomeDirectory();
// The root of the file system, the home of last resort.
FilePath FileSystemRoot();
// The absolute form of an existing path with every link, "." and ".."
// resolved; empty on failure or when the result would reach kMaxPathLength.
FilePath ResolvedPath(const FilePath& path);
// The current directory (shorter than kMaxPathLength), or false.
bool CurrentDirectory(std::string* directory);
bool ChangeDirectory(const FilePath& path);

// Creates the file `path`, failing when it exists, readable and writable by
// the owner only; the file is closed again.
bool CreatePrivateFile(const FilePath& path);

// Reads every entry of the directory `directory` ("." and ".." included),
// sorted by name ignoring ASCII case. With `follow_link` false a final
// symbolic link is refused (ELOOP/ENOTDIR) instead of entered. Names that
// contain a backslash are left out: FilePath would read that byte as a
// separator and name some other file.
bool ReadDirectoryEntries(const FilePath& directory, bool follow_link,
                          std::vector<FileEnumerator::FileInfo>* entries);

// Reading and setting the thread's last system error.
int LastSystemError();
void SetLastSystemError(int error);
// Whether `error` means that the path (or one of its directories) is
// missing.
bool IsNotFoundError(int error);

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_FILES_INTERNAL_NATIVE_FILE_SYSTEM_H_
