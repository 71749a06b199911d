#ifndef LUMO_FILES_FILE_UTIL_H_
#define LUMO_FILES_FILE_UTIL_H_

#include <cstdint>
#include <string>

#include "lumo/base/export.h"
#include "lumo/base/itoa.h"  // Itoa, used for the temporary names.
#include "lumo/files/file.h"
#include "lumo/files/file_path.h"

// Free functions that test, create, copy, move, replace and delete files and
// directories, make uniquely named temporary files and directories, and give
// the temporary, home and current directories.
//
// Every function reports failure by its result and leaves the reason in the
// thread's last system error (errno; GetLastError() on Windows;
// File::GetLastFileError() translates it). The errno values named below
// stand on Windows for ERROR_INVALID_PARAMETER (EINVAL), ERROR_ACCESS_DENIED
// (EACCES), ERROR_FILE_EXISTS or ERROR_ALREADY_EXISTS (EEXIST),
// ERROR_BAD_PATHNAME (ENAMETOOLONG) and ERROR_STOPPED_ON_SYMLINK (a link that
// the system would follow). Functions with a File::Error output write it
// only on failure. On Windows paths are converted to UTF-16, and an
// absolute one of 260 characters or more gets the "\\?\" prefix where it is
// not refused.
// Several operations refuse paths of 260 characters or more, and the copy
// and move operations refuse paths that reference a parent directory.
// Symbolic links are never followed out of a tree that is walked or deleted.
// Nothing is shared but the process's current directory; any thread may
// call these functions.
namespace lumo {

// Queries ---------------------------------------------------------------------

// Whether something exists at `path` (a dangling symbolic link counts).
LUMO_EXPORT bool PathExists(const FilePath& path);
// Whether `path` is a directory (or a link to one).
LUMO_EXPORT bool DirectoryExists(const FilePath& path);
// Whether the caller may add files to the directory `path` (or write the
// file `path`).
LUMO_EXPORT bool PathIsWritable(const FilePath& path);
// Fills size, is_directory and the three times of `*info` from `path`
// (following a final link); is_symbolic_link is left as it was. `*info` is
// unchanged on failure.
LUMO_EXPORT bool GetFileInfo(const FilePath& path, File::Info* info);
// The size of `path`; `*file_size` is written only on success.
LUMO_EXPORT bool GetFileSize(const FilePath& path, int64_t* file_size);
// True when the directory `path` has no entries (or cannot be read); every
// name counts, also one that FileEnumerator leaves out.
LUMO_EXPORT bool IsDirectoryEmpty(const FilePath& path);
// The directory for temporary files, without trailing separators.
LUMO_EXPORT bool GetTempDir(FilePath* path);
// The user's home directory; else the temporary directory; else the root.
LUMO_EXPORT FilePath GetHomeDir();
// The absolute form of the existing `path`, links resolved; empty on
// failure.
LUMO_EXPORT FilePath MakeAbsoluteFilePath(const FilePath& input);
LUMO_EXPORT bool GetCurrentDirectoryA(FilePath* path);
LUMO_EXPORT bool SetCurrentDirectoryA(const FilePath& path);
// 0 when `path` does not exist; else the first n in 1..100 for which the
// path with " (n)" inserted before its extension does not exist; -1 when
// all exist.
LUMO_EXPORT int GetUniquePathNumber(const FilePath& path);
// `path` itself when it is free, "name (n).ext" for the first free n, or the
// empty path when none of the 100 is.
LUMO_EXPORT FilePath GetUniquePath(const FilePath& path);

// Changes ---------------------------------------------------------------------

// Creates `path` and every missing directory above it. Succeeds when the
// directory exists already. A file in the way fails with
// kFileErrorNotADirectory (errno EEXIST); a missing root with
// kFileErrorNotFound; a path of 260 characters or more with kFileErrorFailed
// (errno ENAMETOOLONG) before anything is created. `error` may be null.
LUMO_EXPORT bool CreateDirectoryAndGetError(const FilePath& path,
                                            File::Error* error);
LUMO_EXPORT bool CreateDirectoryA(const FilePath& path);

// Deletes the file or directory `path`; a directory with contents only when
// `recursive`. "*" and "?" are ordinary characters in names, so an entry
// of that very name is deleted exactly; only a base name with "*" or "?"
// that does not exist deletes the matching entries of its directory
// instead (in each directory the pattern reaches, an entry named exactly as
// the pattern is its only match). "*" and "?" are the only wildcards: a ";"
// is part of the name, never a list of patterns. A path whose last
// component is "." or "..", or a root, is refused (errno EINVAL) before
// anything is touched. Read-only directories are made writable
// first, so that their entries can go (removing a file needs no permission on
// the file itself). A symbolic link is removed itself, never what it points at.
// The tree is walked from each open directory to its entries, never by their
// paths, so a directory swapped for a link during the walk is removed as
// that link; the walk keeps one descriptor open per level of depth. A path
// that does not exist counts as deleted. Every entry is attempted; the first
// failure is the result.
LUMO_EXPORT bool DeleteFileA(const FilePath& path, bool recursive);
LUMO_EXPORT bool DeleteFileRecursively(const FilePath& path);
// Has `path` deleted at the next start of the system (Windows:
// MOVEFILE_DELAY_UNTIL_REBOOT). Not available on other systems: always false
// there (errno ENOTSUP). A path that is too long fails with ENAMETOOLONG.
LUMO_EXPORT bool DeleteFileAfterReboot(const FilePath& path);

// Copies the file `from_path` to `to_path`, replacing a file there. The
// copy is writable even when the source is read-only. On failure the target
// is as it was. On Windows a read-only target is not replaced (EACCES), as
// the system's own copy refuses, and neither is a file held open without
// sharing.
LUMO_EXPORT bool CopyFileA(const FilePath& from_path, const FilePath& to_path);
// Copies the directory `from_path` (with its subdirectories when
// `recursive`). When `recursive` and `to_path` is an existing directory the
// source is recreated inside it, otherwise `to_path` becomes the copy.
// A copy that would land on the source itself or inside it is refused
// (errno EINVAL) before anything is written: copying a directory into
// itself, and copying it recursively into its own parent (where it would be
// recreated over itself), whatever links the paths go through. Paths that
// reference a parent directory are refused (errno EACCES). Inside the two
// trees nothing is followed: symbolic links are copied as links with the
// same target text (without `recursive`, links to directories are left out
// like directories), and a link in the target where a directory is to go
// fails the copy (EEXIST), as a file there does. Every name is carried as it
// is, also one that FilePath cannot spell (with a backslash). Regular files,
// directories and links are copied; anything else (a FIFO, a device) fails
// the copy (EINVAL). Copied files keep their permission bits and times and
// are writable by their owner. A file that the copy replaces keeps its old
// content until every entry has been copied: its replacement is written
// beside it under a name of its own and renamed over it only then. On
// failure every file and directory that the call created is removed again,
// replacements not yet renamed in included, and nothing else is touched.
// Should one of those final renames fail (the target changed meanwhile),
// the files renamed in before it keep their new content.
LUMO_EXPORT bool CopyDirectory(const FilePath& from_path,
                               const FilePath& to_path, bool recursive);
// The same, but fails when a file to copy exists at the target.
LUMO_EXPORT bool CopyDirectoryExcl(const FilePath& from_path,
                                   const FilePath& to_path, bool recursive);

// Moves a file or directory, replacing a file at the target. A directory
// moved onto an existing directory, empty or not, goes inside it (to
// `to_path`/<its name>); onto a missing path it becomes that path. A move
// that would put a directory into itself or onto itself inside its own
// parent is refused (errno EINVAL) and the source stays as it was. A
// directory that cannot be renamed to its place (another file system, a
// full directory of its name there) is copied as CopyDirectory does, with
// the same result, and its source is deleted only once the whole copy
// has succeeded. On failure errno is the error of the move itself, except
// when the whole copy was made but the source could not be removed
// completely: then the move fails with the error of that deletion, the
// target holds the whole tree and the source what could not be removed, so
// the target must not be discarded.
LUMO_EXPORT bool Move(const FilePath& from_path, const FilePath& to_path);

// Moves `from_path` to `to_path`, replacing a file there. `error` (may be
// null) receives why it failed.
LUMO_EXPORT bool ReplaceFileA(const FilePath& from_path,
                              const FilePath& to_path, File::Error* error);

// Creates an empty file with a random name ("<digits>.tmp") in `dir`, only
// accessible to the owner, and stores its path (its long form on Windows).
// On Windows the temporary entries take the access rules of `dir`; the
// user's temporary directory is the user's own.
LUMO_EXPORT bool CreateTemporaryFileInDir(const FilePath& dir,
                                          FilePath* temp_file);
// The same in the temporary directory. On failure `*path` may hold the
// temporary directory.
LUMO_EXPORT bool CreateTemporaryFile(FilePath* path);
// Creates the directory "<prefix>_<digits>" in `base_dir`, only accessible
// to the owner, and stores its path.
LUMO_EXPORT bool CreateTemporaryDirInDir(const FilePath& base_dir,
                                         const std::string& prefix,
                                         FilePath* new_dir);
// The same in the temporary directory, with the prefix ".lumo".
LUMO_EXPORT bool CreateNewTempDirectory(FilePath* new_temp_path);

namespace internal {

// Move without the parent-reference check (its copy fallback does not check
// either).
LUMO_EXPORT bool MoveUnsafe(const FilePath& from_path, const FilePath& to_path);
// A recursive CopyDirectory followed, once it has succeeded, by deleting the
// source. When that deletion fails the copy stays whole at the target.
LUMO_EXPORT bool CopyAndDeleteDirectory(const FilePath& from_path,
                                        const FilePath& to_path);

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_FILES_FILE_UTIL_H_
