#ifndef LUMO_FILES_INTERNAL_NATIVE_FILE_SYSTEM_H_
#define LUMO_FILES_INTERNAL_NATIVE_FILE_SYSTEM_H_

// The operating-system calls behind File, the file utilities and
// FileEnumerator, one small function per system operation. Paths are
// converted to the system's own form at this border (on POSIX systems
// FilePath's backslashes become "/"; on Windows the path becomes UTF-16 with
// backslashes). Every function that fails leaves the reason in the thread's
// last system error (errno, or GetLastError on Windows), for the caller to
// read or translate.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <cerrno>
#endif

#include "lumo/files/file.h"
#include "lumo/files/file_enumerator.h"
#include "lumo/files/file_path.h"
#include "lumo/files/scoped_handle.h"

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

// The system error codes that the shared logic sets or tests.
#if defined(_WIN32)
inline constexpr int kErrorNotFound = 2;          // ERROR_FILE_NOT_FOUND
inline constexpr int kErrorAccessDenied = 5;      // ERROR_ACCESS_DENIED
inline constexpr int kErrorNotSupported = 50;     // ERROR_NOT_SUPPORTED
inline constexpr int kErrorFileExists = 80;       // ERROR_FILE_EXISTS
inline constexpr int kErrorInvalidArgument = 87;  // ERROR_INVALID_PARAMETER
inline constexpr int kErrorNameTooLong = 161;     // ERROR_BAD_PATHNAME
inline constexpr int kErrorNotADirectory = 267;   // ERROR_DIRECTORY
inline constexpr int kErrorIsADirectory = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
inline constexpr int kErrorLinkRefused = 681;   // ERROR_STOPPED_ON_SYMLINK
#else
inline constexpr int kErrorNotFound = ENOENT;
inline constexpr int kErrorAccessDenied = EACCES;
inline constexpr int kErrorNotSupported = ENOTSUP;
inline constexpr int kErrorFileExists = EEXIST;
inline constexpr int kErrorInvalidArgument = EINVAL;
inline constexpr int kErrorNameTooLong = ENAMETOOLONG;
inline constexpr int kErrorNotADirectory = ENOTDIR;
inline constexpr int kErrorIsADirectory = EISDIR;
inline constexpr int kErrorLinkRefused = ELOOP;
#endif

#if defined(_WIN32)
// The path as the W calls take it: UTF-16, "/" turned into "\\", trailing
// separators removed. An absolute path of kMaxPathLength characters or more
// gets the "\\?\" prefix that lifts the length limit.
std::wstring WidePath(const FilePath& path);
#endif

// The path as the system takes it: separators turned into "/", trailing
// separators removed (so that a trailing "/" never makes the system follow a
// final symbolic link).
std::string NativePath(const FilePath& path);

// The attributes of `path` itself (a final symbolic link is not followed for
// the read-only and link bits), or kInvalidFileAttributes.
uint32_t GetFileAttributes(const FilePath& path);

// mkdir; `private_mode` gives only the owner access.
bool MakeDirectory(const FilePath& path, bool private_mode);
// rmdir: an empty directory (never a link's target).
bool RemoveDirectory(const FilePath& path);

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

// The metadata of the open file `file`.
bool StatDescriptor(PlatformFile file, File::Info* info);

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
// The long form of the existing `path` (Windows may give a path short 8.3
// names); the path itself where the system has no other form or cannot
// give it.
FilePath LongPathForm(const FilePath& path);
// Has `path` removed when the system next starts; false (with the last
// error set) where the system cannot do that.
bool RemoveAtReboot(const FilePath& path);

// An open directory. Its entries are reached by name relative to it, so a
// walk that goes from a directory to its subdirectories by handle never
// resolves a path again: a subdirectory that is swapped for a symbolic link
// after it was listed is refused (ELOOP or ENOTDIR), never followed, and a
// directory moved elsewhere while it is open is still the one the walk
// listed. Move-only; the handle is closed on destruction.
class DirectoryHandle {
 public:
  DirectoryHandle() = default;
  DirectoryHandle(DirectoryHandle&& other) noexcept = default;
  DirectoryHandle& operator=(DirectoryHandle&& other) noexcept = default;
  DirectoryHandle(const DirectoryHandle&) = delete;
  DirectoryHandle& operator=(const DirectoryHandle&) = delete;
  ~DirectoryHandle() = default;

  // Opens the directory `path` (the current directory for an empty path).
  // A final symbolic link is followed only with `follow_link`; otherwise it
  // is refused (ELOOP or ENOTDIR). Invalid on failure.
  static DirectoryHandle Open(const FilePath& path, bool follow_link);

  bool IsValid() const { return handle_.IsValid(); }

  // Opens the subdirectory `name`; a symbolic link is refused (ELOOP or
  // ENOTDIR). Invalid on failure.
  DirectoryHandle OpenChild(const std::string& name) const;

  // Reads every entry ("." and ".." included), each described as itself (a
  // link by its own status, with the directory bit of what it points at),
  // sorted by name ignoring ASCII case. Names come as the system holds them,
  // backslashes included. `*entries` is empty on failure.
  bool ReadEntries(std::vector<FileEnumerator::FileInfo>* entries) const;

  // The attributes of the entry `name` itself, or kInvalidFileAttributes.
  uint32_t ChildAttributes(const std::string& name) const;

  // Removes the file or symbolic link `name` (never what a link points at).
  bool RemoveChild(const std::string& name) const;
  // Removes the empty subdirectory `name`; a link there fails (ENOTDIR).
  bool RemoveChildDirectory(const std::string& name) const;

  // Gives the owner write permission to this directory, so that its entries
  // can be removed; nothing changes when it has it already.
  bool MakeWritable() const;

  // Creates the subdirectory `name` (failing with EEXIST when anything has
  // that name).
  bool MakeChildDirectory(const std::string& name) const;
  // Renames the entry `from` to `to` within this directory, replacing a
  // file or link at `to`.
  bool RenameChild(const std::string& from, const std::string& to) const;

  // Copies the regular file `name` (never through a link: ELOOP; FIFOs and
  // devices are refused with EINVAL) to the new file `target_name` of
  // `target` (EEXIST when anything has that name), with its permission bits
  // and times, writable by its owner. Nothing is left at `target_name` on
  // failure.
  bool CopyChildFileTo(const std::string& name, const DirectoryHandle& target,
                       const std::string& target_name) const;
  // Makes `target_name` in `target` a symbolic link with the same target
  // text as the link `name` (EINVAL when `name` is not a link; EEXIST when
  // anything has that name).
  bool CopyChildLinkTo(const std::string& name, const DirectoryHandle& target,
                       const std::string& target_name) const;

 private:
#if defined(_WIN32)
  DirectoryHandle(PlatformFile handle, std::wstring path)
      : handle_(handle), path_(std::move(path)) {}
  // The UTF-16 path of an entry of this directory.
  std::wstring ChildPath(const std::string& name) const;
#else
  explicit DirectoryHandle(PlatformFile fd) : handle_(fd) {}
#endif

  win::ScopedHandle handle_;
#if defined(_WIN32)
  // Windows reaches entries by path: the directory's final path (links
  // resolved, with the "\\?\" prefix). The open handle, which does not share
  // deletion, keeps the directory from being renamed or removed meanwhile,
  // so the path keeps naming it.
  std::wstring path_;
#endif
};

// Sorts directory entries by name, ASCII case ignored (ties by bytes).
void SortEntriesByName(std::vector<FileEnumerator::FileInfo>* entries);

// Reading and setting the thread's last system error.
int LastSystemError();
void SetLastSystemError(int error);
// Whether `error` means that the path (or one of its directories) is
// missing.
bool IsNotFoundError(int error);
// Whether `error` means that something with the name exists already.
bool IsExistsError(int error);
// Whether `error` is the refusal of DirectoryHandle::OpenChild to enter a
// symbolic link (or reparse point) or something that is not a directory.
bool IsLinkRefusedError(int error);

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_FILES_INTERNAL_NATIVE_FILE_SYSTEM_H_
