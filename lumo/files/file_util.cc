#include "lumo/files/file_util.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/str_format.h"
#include "lumo/files/file_enumerator.h"
#include "lumo/files/internal/directory_walk_hook.h"
#include "lumo/files/internal/native_file_system.h"
#include "lumo/files/internal/wildcard.h"

namespace lumo {

namespace {

using internal::kMaxPathLength;

constexpr int kTemporaryFileAttempts = 100;
constexpr int kTemporaryDirAttempts = 50;
constexpr int kMaxUniqueFiles = 100;

bool IsTooLong(const FilePath& path) {
  return path.value().size() >= kMaxPathLength;
}

// The decimal digits of a random number in [0, 2^31 - 1].
std::string RandomDigits() {
  absl::BitGen generator;
  const int value = absl::Uniform<int>(absl::IntervalClosedClosed, generator, 0,
                                       std::numeric_limits<int>::max());
  std::string digits;
  Itoa(value, 10, &digits);
  return digits;
}

std::string UniqueSuffix(int number) {
  return absl::StrFormat(" (%d)", number);
}

// The result code of a deleting step: 0 when it succeeded or when the thing
// was already gone, the system error otherwise.
int DeleteResult(bool succeeded) {
  if (succeeded) return 0;
  const int error = internal::LastSystemError();
  return internal::IsNotFoundError(error) ? 0 : error;
}

int DeleteDirectoryContents(const internal::DirectoryHandle& directory,
                            const FilePath& path, const std::string* pattern,
                            bool recursive);

// Removes the directory `name` of `parent` when it is empty, or whatever has
// replaced it since it was looked at.
int RemoveDirectoryEntry(const internal::DirectoryHandle& parent,
                         const std::string& name) {
  if (parent.RemoveChildDirectory(name)) return 0;
  if (internal::LastSystemError() != ENOTDIR) return DeleteResult(false);
  return DeleteResult(parent.RemoveChild(name));
}

// Deletes the entry `name` of `parent` (named `path`), which had
// `attributes` when it was looked at. A file or a symbolic link is removed
// itself. A directory goes with its contents when `recursive` (with those
// that match `pattern` only, when it is not null), else only when empty. A
// directory is entered through its parent's handle, so one that has been
// swapped for a link since is removed as the link it now is, never
// followed.
int DeleteEntry(const internal::DirectoryHandle& parent, const FilePath& path,
                const std::string& name, uint32_t attributes,
                const std::string* pattern, bool recursive) {
  if ((attributes & internal::kFileAttributeDirectory) == 0 ||
      (attributes & internal::kFileAttributeReparsePoint) != 0) {
    return DeleteResult(parent.RemoveChild(name));
  }
  if (!recursive) return RemoveDirectoryEntry(parent, name);
  const internal::DirectoryHandle directory = parent.OpenChild(name);
  if (!directory.IsValid()) {
    const int error = internal::LastSystemError();
    if (error == ELOOP || error == ENOTDIR) {
      return DeleteResult(parent.RemoveChild(name));
    }
    return DeleteResult(false);
  }
  // A read-only directory would keep its entries.
  if (!directory.MakeWritable()) return DeleteResult(false);
  const int code = DeleteDirectoryContents(directory, path, pattern, true);
  if (code != 0) return code;
  return RemoveDirectoryEntry(parent, name);
}

// Deletes the entries of `directory` (named `path`), or those that match
// `pattern` when it is not null: files and links always, directories (with
// their contents, or their matching contents) only when `recursive`. Every
// entry is attempted; the first failure's code is returned.
int DeleteDirectoryContents(const internal::DirectoryHandle& directory,
                            const FilePath& path, const std::string* pattern,
                            bool recursive) {
  std::vector<FileEnumerator::FileInfo> entries;
  if (!directory.ReadEntries(&entries)) return DeleteResult(false);
  internal::NotifyDirectoryListed(path);
  const bool entry_named_pattern =
      pattern != nullptr &&
      std::any_of(entries.begin(), entries.end(),
                  [pattern](const FileEnumerator::FileInfo& entry) {
                    return entry.name() == *pattern;
                  });
  const internal::DirectoryPatternMatcher matcher(
      pattern != nullptr ? *pattern : std::string_view("*"),
      entry_named_pattern);
  int result = 0;
  for (const FileEnumerator::FileInfo& entry : entries) {
    const std::string& name = entry.name();
    if (name == FilePath::kCurrentDirectory ||
        name == FilePath::kParentDirectory) {
      continue;
    }
    if (pattern != nullptr && !matcher.Matches(name)) continue;
    if (entry.IsDirectory() && !entry.IsSymbolicLink() && !recursive) {
      continue;
    }
    const int code = DeleteEntry(directory, path.Append(name), name,
                                 entry.attributes(), pattern, recursive);
    if (result == 0) result = code;
  }
  return result;
}

// Whether `name` names something inside a directory (not a root, "." or
// "..").
bool IsEntryName(const std::string& name) {
  return !name.empty() && name != FilePath::kCurrentDirectory &&
         name != FilePath::kParentDirectory &&
         name.find_first_of(FilePath::kSeparators) == std::string::npos;
}

int DeletePath(const FilePath& path, bool recursive) {
  if (path.empty()) return 0;
  if (IsTooLong(path)) return ENAMETOOLONG;

  const std::string name = path.BaseName().value();
  if (!IsEntryName(name)) {
    // A root or a path ending in "." or "..": there is no parent to name it
    // in, so only what it holds can go.
    const internal::DirectoryHandle directory =
        internal::DirectoryHandle::Open(path, /*follow_link=*/true);
    if (!directory.IsValid()) return DeleteResult(false);
    if (recursive) {
      const int code = DeleteDirectoryContents(directory, path, nullptr, true);
      if (code != 0) return code;
    }
    return DeleteResult(internal::RemoveDirectory(path));
  }

  // Everything is done through the parent, so that a final link is removed
  // itself and a directory is entered without resolving its path again.
  const FilePath parent_path = path.DirName();
  const internal::DirectoryHandle parent =
      internal::DirectoryHandle::Open(parent_path, /*follow_link=*/true);
  if (!parent.IsValid()) return DeleteResult(false);
  const uint32_t attributes = parent.ChildAttributes(name);
  if (attributes == internal::kInvalidFileAttributes) {
    // "*" and "?" are ordinary characters in names: only a name that does
    // not exist is read as a pattern.
    if (internal::IsNotFoundError(internal::LastSystemError()) &&
        name.find_first_of("*?") != std::string::npos) {
      return DeleteDirectoryContents(parent, parent_path, &name, recursive);
    }
    return DeleteResult(false);
  }
  return DeleteEntry(parent, path, name, attributes, nullptr, recursive);
}

bool CopyFileWithChoice(const FilePath& from_path, const FilePath& to_path,
                        bool fail_if_exists) {
  // A ".." could reach outside the directories the caller meant.
  if (from_path.ReferencesParent() || to_path.ReferencesParent()) {
    internal::SetLastSystemError(EACCES);
    return false;
  }
  if (IsTooLong(from_path) || IsTooLong(to_path)) {
    internal::SetLastSystemError(ENAMETOOLONG);
    return false;
  }
  // The copy comes out writable by its owner.
  return internal::CopyFileContents(from_path, to_path, fail_if_exists);
}

// What a tree copy has created so far, removed again unless the copy
// completes. Only these entries are touched; what was there before stays.
class CreatedEntries {
 public:
  CreatedEntries() = default;
  CreatedEntries(const CreatedEntries&) = delete;
  CreatedEntries& operator=(const CreatedEntries&) = delete;
  ~CreatedEntries() {
    if (kept_) return;
    const int error = internal::LastSystemError();
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->second) {
        internal::RemoveDirectory(it->first);
      } else {
        internal::RemoveFile(it->first);
      }
    }
    internal::SetLastSystemError(error);
  }

  void Add(const FilePath& path, bool is_directory) {
    entries_.emplace_back(path, is_directory);
  }
  void Keep() { kept_ = true; }

 private:
  std::vector<std::pair<FilePath, bool>> entries_;
  bool kept_ = false;
};

// The place of `entry` below `target`, given its position below `base`.
bool TargetPathFor(const FilePath& base, const FilePath& entry,
                   const FilePath& target, FilePath* result) {
  *result = target;
  std::vector<std::string> base_components;
  base.GetComponents(&base_components);
  if (base_components.empty()) {
    // The base is the current directory (the source was a bare relative
    // name), so the entry's own components are its relative path.
    std::vector<std::string> entry_components;
    entry.GetComponents(&entry_components);
    for (const std::string& component : entry_components) {
      *result = result->Append(component);
    }
    return !entry_components.empty();
  }
  return base.AppendRelativePath(entry, result);
}

bool CopyDirectoryWithChoice(const FilePath& from_path, const FilePath& to_path,
                             bool recursive, bool fail_if_exists) {
  if (IsTooLong(from_path) || IsTooLong(to_path)) {
    internal::SetLastSystemError(ENAMETOOLONG);
    return false;
  }

  // Both ends resolved, links included, so that a copy into the source
  // itself is seen through any spelling of the paths.
  const FilePath real_to =
      MakeAbsoluteFilePath(PathExists(to_path) ? to_path : to_path.DirName());
  if (real_to.empty()) return false;
  const FilePath real_from = MakeAbsoluteFilePath(from_path);
  if (real_from.empty()) return false;
  if (real_from == real_to || real_from.IsParent(real_to)) {
    internal::SetLastSystemError(EINVAL);
    return false;
  }

  int traverse_type = FileEnumerator::kFiles;
  if (recursive) traverse_type |= FileEnumerator::kDirectories;
  FileEnumerator traversal(from_path, recursive, traverse_type);
  if (!PathExists(from_path)) {
    internal::SetLastSystemError(ENOENT);
    return false;
  }

  // Copied into an existing directory, the source directory itself is
  // recreated there.
  FilePath base = from_path;
  if (recursive && DirectoryExists(to_path)) base = from_path.DirName();

  CreatedEntries created;
  FilePath current = from_path;
  bool is_directory = DirectoryExists(from_path);
  while (!current.empty()) {
    FilePath target_path;
    if (current == base) {
      target_path = to_path;
    } else if (!TargetPathFor(base, current, to_path, &target_path)) {
      internal::SetLastSystemError(EINVAL);
      return false;
    }

    if (is_directory) {
      if (!DirectoryExists(target_path)) {
        if (!internal::MakeDirectory(target_path, false)) return false;
        created.Add(target_path, true);
      }
    } else {
      const bool existed = PathExists(target_path);
      if (!CopyFileWithChoice(current, target_path, fail_if_exists)) {
        return false;
      }
      if (!existed) created.Add(target_path, false);
    }

    current = traversal.Next();
    is_directory = traversal.GetInfo().IsDirectory();
  }
  created.Keep();
  return true;
}

}  // namespace

// Queries ---------------------------------------------------------------------

bool PathExists(const FilePath& path) {
  return internal::GetFileAttributes(path) != internal::kInvalidFileAttributes;
}

bool DirectoryExists(const FilePath& path) {
  const uint32_t attributes = internal::GetFileAttributes(path);
  return attributes != internal::kInvalidFileAttributes &&
         (attributes & internal::kFileAttributeDirectory) != 0;
}

bool PathIsWritable(const FilePath& path) { return internal::CanAddFile(path); }

bool GetFileInfo(const FilePath& path, File::Info* info) {
  File::Info found;
  if (!internal::StatPath(path, &found)) return false;
  info->size = found.size;
  info->is_directory = found.is_directory;
  info->last_modified = found.last_modified;
  info->last_accessed = found.last_accessed;
  info->creation_time = found.creation_time;
  return true;
}

bool GetFileSize(const FilePath& path, int64_t* file_size) {
  File::Info info;
  if (!GetFileInfo(path, &info)) return false;
  *file_size = info.size;
  return true;
}

bool IsDirectoryEmpty(const FilePath& path) {
  FileEnumerator files(path, false,
                       FileEnumerator::kFiles | FileEnumerator::kDirectories);
  return files.Next().empty();
}

bool GetTempDir(FilePath* path) {
  const std::string dir = internal::TemporaryDirectory();
  if (dir.empty() || dir.size() >= kMaxPathLength) return false;
  *path = FilePath(dir).StripTrailingSeparators();
  return true;
}

FilePath GetHomeDir() {
  const std::string home = internal::UserHomeDirectory();
  if (!home.empty()) return FilePath(home);
  FilePath temp;
  if (GetTempDir(&temp)) return temp;
  return internal::FileSystemRoot();
}

FilePath MakeAbsoluteFilePath(const FilePath& input) {
  return internal::ResolvedPath(input);
}

bool GetCurrentDirectoryA(FilePath* path) {
  std::string dir;
  if (!internal::CurrentDirectory(&dir)) return false;
  *path = FilePath(dir).StripTrailingSeparators();
  return true;
}

bool SetCurrentDirectoryA(const FilePath& path) {
  return internal::ChangeDirectory(path);
}

int GetUniquePathNumber(const FilePath& path) {
  if (!PathExists(path)) return 0;
  for (int count = 1; count <= kMaxUniqueFiles; ++count) {
    if (!PathExists(path.InsertBeforeExtension(UniqueSuffix(count)))) {
      return count;
    }
  }
  return -1;
}

FilePath GetUniquePath(const FilePath& path) {
  const int number = GetUniquePathNumber(path);
  if (number == 0) return path;
  if (number < 0) return FilePath();
  return path.InsertBeforeExtension(UniqueSuffix(number));
}

// Changes ---------------------------------------------------------------------

bool CreateDirectoryAndGetError(const FilePath& path, File::Error* error) {
  // Refused before any level is looked at: each level below costs a lookup
  // and a copy of the path.
  if (IsTooLong(path)) {
    if (error) *error = File::OSErrorToFileError(ENAMETOOLONG);
    internal::SetLastSystemError(ENAMETOOLONG);
    return false;
  }
  const uint32_t attributes = internal::GetFileAttributes(path);
  if (attributes != internal::kInvalidFileAttributes) {
    if (attributes & internal::kFileAttributeDirectory) return true;
    if (error) *error = File::kFileErrorNotADirectory;
    internal::SetLastSystemError(EEXIST);
    return false;
  }

  const FilePath parent = path.DirName();
  if (parent == path) {
    // A root that does not exist.
    if (error) *error = File::kFileErrorNotFound;
    internal::SetLastSystemError(ENOENT);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent, error)) return false;

  if (internal::MakeDirectory(path, false)) return true;
  const int make_error = internal::LastSystemError();
  // Someone else may have created it in the meantime.
  if (make_error == EEXIST && DirectoryExists(path)) return true;
  if (error) {
    *error = File::OSErrorToFileError(static_cast<unsigned long>(make_error));
  }
  internal::SetLastSystemError(make_error);
  return false;
}

bool CreateDirectoryA(const FilePath& path) {
  return CreateDirectoryAndGetError(path, nullptr);
}

bool DeleteFileA(const FilePath& path, bool recursive) {
  const int code = DeletePath(path, recursive);
  if (code == 0) return true;
  internal::SetLastSystemError(code);
  return false;
}

bool DeleteFileRecursively(const FilePath& path) {
  return DeleteFileA(path, true);
}

bool DeleteFileAfterReboot(const FilePath& path) {
  internal::SetLastSystemError(IsTooLong(path) ? ENAMETOOLONG : ENOTSUP);
  return false;
}

bool CopyFileA(const FilePath& from_path, const FilePath& to_path) {
  return CopyFileWithChoice(from_path, to_path, false);
}

bool CopyDirectory(const FilePath& from_path, const FilePath& to_path,
                   bool recursive) {
  return CopyDirectoryWithChoice(from_path, to_path, recursive, false);
}

bool CopyDirectoryExcl(const FilePath& from_path, const FilePath& to_path,
                       bool recursive) {
  return CopyDirectoryWithChoice(from_path, to_path, recursive, true);
}

bool Move(const FilePath& from_path, const FilePath& to_path) {
  if (from_path.ReferencesParent() || to_path.ReferencesParent()) {
    internal::SetLastSystemError(EACCES);
    return false;
  }
  return internal::MoveUnsafe(from_path, to_path);
}

bool ReplaceFileA(const FilePath& from_path, const FilePath& to_path,
                  File::Error* error) {
  if (internal::MovePathNoReplace(from_path, to_path)) return true;
  const File::Error move_error = File::GetLastFileError();
  if (internal::ReplaceExistingFile(to_path, from_path)) return true;
  const File::Error replace_error = File::GetLastFileError();
  if (error) {
    // "Not found" from the replacing step means that there was nothing to
    // replace; the move's own error says more.
    *error =
        replace_error == File::kFileErrorNotFound ? move_error : replace_error;
  }
  return false;
}

bool CreateTemporaryFileInDir(const FilePath& dir, FilePath* temp_file) {
  for (int attempt = 0; attempt < kTemporaryFileAttempts; ++attempt) {
    const FilePath path = dir.Append(RandomDigits() + ".tmp");
    // Private to the owner: temporary directories are shared.
    if (internal::CreatePrivateFile(path)) {
      // Paths have no short forms here, so the path as formed is the long
      // form.
      *temp_file = path;
      return true;
    }
  }
  return false;
}

bool CreateTemporaryFile(FilePath* path) {
  if (!GetTempDir(path)) return false;
  const FilePath dir = *path;
  return CreateTemporaryFileInDir(dir, path);
}

bool CreateTemporaryDirInDir(const FilePath& base_dir,
                             const std::string& prefix, FilePath* new_dir) {
  for (int attempt = 0; attempt < kTemporaryDirAttempts; ++attempt) {
    const FilePath path = base_dir.Append(prefix + "_" + RandomDigits());
    if (internal::MakeDirectory(path, /*private_mode=*/true)) {
      *new_dir = path;
      return true;
    }
  }
  return false;
}

bool CreateNewTempDirectory(FilePath* new_temp_path) {
  FilePath temp_dir;
  if (!GetTempDir(&temp_dir)) return false;
  return CreateTemporaryDirInDir(temp_dir, ".lumo", new_temp_path);
}

namespace internal {

bool MoveUnsafe(const FilePath& from_path, const FilePath& to_path) {
  if (IsTooLong(from_path) || IsTooLong(to_path)) {
    SetLastSystemError(ENAMETOOLONG);
    return false;
  }
  if (MovePathReplacing(from_path, to_path)) return true;
  const int move_error = LastSystemError();
  // A real directory (not a link to one) that cannot be renamed there is
  // copied and then deleted.
  const uint32_t attributes = GetFileAttributes(from_path);
  if (attributes != kInvalidFileAttributes &&
      (attributes & kFileAttributeDirectory) &&
      !(attributes & kFileAttributeReparsePoint) &&
      CopyAndDeleteDirectory(from_path, to_path)) {
    return true;
  }
  SetLastSystemError(move_error);
  return false;
}

bool CopyAndDeleteDirectory(const FilePath& from_path,
                            const FilePath& to_path) {
  return CopyDirectory(from_path, to_path, true) &&
         DeleteFileRecursively(from_path);
}

}  // namespace internal
}  // namespace lumo
