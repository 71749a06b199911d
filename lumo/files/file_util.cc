#include "lumo/files/file_util.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/match.h"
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
  if (internal::LastSystemError() != internal::kErrorNotADirectory) {
    return DeleteResult(false);
  }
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
  {
    // Closed before the directory is removed: an open directory cannot be
    // removed on every system.
    const internal::DirectoryHandle directory = parent.OpenChild(name);
    if (!directory.IsValid()) {
      const int error = internal::LastSystemError();
      if (internal::IsLinkRefusedError(error)) {
        return DeleteResult(parent.RemoveChild(name));
      }
      return DeleteResult(false);
    }
    // A read-only directory would keep its entries.
    if (!directory.MakeWritable()) return DeleteResult(false);
    const int code = DeleteDirectoryContents(directory, path, pattern, true);
    if (code != 0) return code;
  }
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
  // Only "*" and "?" are wildcards here: a ";" is part of the name, never
  // the start of another pattern.
  const internal::DirectoryPatternMatcher matcher(
      pattern != nullptr ? *pattern : std::string_view("*"),
      entry_named_pattern, internal::DirectoryPatternMatcher::Syntax::kSingle);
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
  if (IsTooLong(path)) return internal::kErrorNameTooLong;

  const std::string name = path.BaseName().value();
  if (!IsEntryName(name)) {
    // A root or a path ending in "." or "..": there is no parent to remove it
    // from, so the directory itself could never go. Refused before anything
    // is touched, rather than emptied and then reported as a failure.
    return internal::kErrorInvalidArgument;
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

// True (errno EACCES) when either path references a parent directory: a
// ".." could reach outside the directories the caller meant.
bool RefusedParentReference(const FilePath& from_path,
                            const FilePath& to_path) {
  if (!from_path.ReferencesParent() && !to_path.ReferencesParent()) {
    return false;
  }
  internal::SetLastSystemError(internal::kErrorAccessDenied);
  return true;
}

bool CopyFileWithChoice(const FilePath& from_path, const FilePath& to_path,
                        bool fail_if_exists) {
  if (RefusedParentReference(from_path, to_path)) return false;
  if (IsTooLong(from_path) || IsTooLong(to_path)) {
    internal::SetLastSystemError(internal::kErrorNameTooLong);
    return false;
  }
  // The copy comes out writable by its owner.
  return internal::CopyFileContents(from_path, to_path, fail_if_exists);
}

// Opens directories below `root` by their names, each from its open parent
// and never through a link, keeping the chain to the last one open so that
// neighbouring requests share it.
class DirectoryChain {
 public:
  explicit DirectoryChain(const internal::DirectoryHandle& root)
      : root_(root) {}
  DirectoryChain(const DirectoryChain&) = delete;
  DirectoryChain& operator=(const DirectoryChain&) = delete;

  // The directory `components` below the root, or null (errno set).
  const internal::DirectoryHandle* Open(
      const std::vector<std::string>& components) {
    size_t common = 0;
    while (common < names_.size() && common < components.size() &&
           names_[common] == components[common]) {
      ++common;
    }
    names_.resize(common);
    handles_.resize(common);
    while (names_.size() < components.size()) {
      const internal::DirectoryHandle& parent =
          handles_.empty() ? root_ : handles_.back();
      internal::DirectoryHandle next =
          parent.OpenChild(components[names_.size()]);
      if (!next.IsValid()) return nullptr;
      names_.push_back(components[names_.size()]);
      handles_.push_back(std::move(next));
    }
    return handles_.empty() ? &root_ : &handles_.back();
  }

 private:
  const internal::DirectoryHandle& root_;
  std::vector<std::string> names_;
  std::vector<internal::DirectoryHandle> handles_;
};

// Copies a directory tree from one open directory into another, entry by
// entry: every name is taken relative to its open directory (so names that
// FilePath cannot carry, such as those with a backslash, are copied too),
// subdirectories are entered from their parent without following links, and
// symbolic links are copied as links, never as what they point at. Regular
// files, directories and links are copied; anything else fails the copy
// (EINVAL).
//
// What the copy creates in directories that existed before is journaled by
// its place below the target root; Undo removes it again (a created
// directory with everything in it). Nothing is journaled inside a directory
// the copy created. An entry that the copy replaces is not touched while the
// copy runs: its replacement is staged beside it under a name of its own,
// and Commit renames the staged copies in once every entry has been copied.
class TreeCopy {
 public:
  TreeCopy(bool recursive, bool fail_if_exists)
      : recursive_(recursive), fail_if_exists_(fail_if_exists) {}
  TreeCopy(const TreeCopy&) = delete;
  TreeCopy& operator=(const TreeCopy&) = delete;

  // Copies the entries of `from` (named `from_path`) into `to`, which lies
  // at `components` below the target root and was created by this copy when
  // `to_is_new`.
  bool CopyContents(const internal::DirectoryHandle& from,
                    const FilePath& from_path,
                    const internal::DirectoryHandle& to, bool to_is_new,
                    std::vector<std::string>* components) {
    std::vector<FileEnumerator::FileInfo> entries;
    if (!from.ReadEntries(&entries)) return false;
    internal::NotifyDirectoryListed(from_path);
    for (const FileEnumerator::FileInfo& entry : entries) {
      const std::string& name = entry.name();
      if (name == FilePath::kCurrentDirectory ||
          name == FilePath::kParentDirectory) {
        continue;
      }
      // Without recursion only files are copied, and links to them.
      if (entry.IsDirectory() && !recursive_) continue;
      bool copied;
      if (entry.IsSymbolicLink()) {
        copied = CopyEntry(from, name, to, to_is_new, *components,
                           /*is_link=*/true);
      } else if (entry.IsDirectory()) {
        copied = CopySubdirectory(from, from_path.Append(name), name, to,
                                  to_is_new, components);
      } else {
        copied = CopyEntry(from, name, to, to_is_new, *components,
                           /*is_link=*/false);
      }
      if (!copied) return false;
    }
    return true;
  }

  // Makes the subdirectory `name` of `to` for a copy, or takes the one that
  // is there already (not a link, which could lead out of the target: that
  // fails with EEXIST, as a file in the way does). `*is_new` tells which.
  bool MakeDirectory(const internal::DirectoryHandle& to, bool to_is_new,
                     const std::vector<std::string>& components,
                     const std::string& name, bool* is_new) {
    *is_new = true;
    if (!to_is_new) {
      const uint32_t existing = to.ChildAttributes(name);
      if (existing != internal::kInvalidFileAttributes) {
        *is_new = false;
        if ((existing & internal::kFileAttributeDirectory) == 0 ||
            (existing & internal::kFileAttributeReparsePoint) != 0) {
          internal::SetLastSystemError(internal::kErrorFileExists);
          return false;
        }
        return true;
      }
      if (!internal::IsNotFoundError(internal::LastSystemError())) return false;
    }
    if (!to.MakeChildDirectory(name)) return false;
    if (!to_is_new) journal_.push_back({components, name, true});
    return true;
  }

  // Renames the staged replacements in, in the order they were made. When
  // one cannot be, false is returned (errno set) and the rest stay staged
  // for Undo; those renamed before it stay in.
  bool Commit(const internal::DirectoryHandle& root) {
    DirectoryChain chain(root);
    while (!staged_.empty()) {
      const Staged& staged = staged_.front();
      const internal::DirectoryHandle* directory = chain.Open(staged.directory);
      if (directory == nullptr ||
          !directory->RenameChild(staged.staged_name, staged.name)) {
        return false;
      }
      staged_.pop_front();
    }
    return true;
  }

  // Removes the staged replacements that were not renamed in, and what the
  // copy created in directories that existed before, last first. errno is
  // kept.
  void Undo(const internal::DirectoryHandle& root) {
    const int error = internal::LastSystemError();
    DirectoryChain chain(root);
    for (const Staged& staged : staged_) {
      const internal::DirectoryHandle* directory = chain.Open(staged.directory);
      if (directory != nullptr) directory->RemoveChild(staged.staged_name);
    }
    staged_.clear();
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
      const internal::DirectoryHandle* directory = chain.Open(it->directory);
      if (directory == nullptr) continue;
      if (it->is_directory) {
        DeleteEntry(*directory, FilePath(it->name), it->name,
                    internal::kFileAttributeDirectory, nullptr, true);
      } else {
        directory->RemoveChild(it->name);
      }
    }
    journal_.clear();
    internal::SetLastSystemError(error);
  }

 private:
  struct JournalEntry {
    std::vector<std::string> directory;
    std::string name;
    bool is_directory;
  };
  struct Staged {
    std::vector<std::string> directory;
    std::string name;
    std::string staged_name;
  };

  bool CopySubdirectory(const internal::DirectoryHandle& from,
                        const FilePath& from_path, const std::string& name,
                        const internal::DirectoryHandle& to, bool to_is_new,
                        std::vector<std::string>* components) {
    // Swapped for a link since it was listed: refused, not followed.
    const internal::DirectoryHandle from_child = from.OpenChild(name);
    if (!from_child.IsValid()) return false;
    bool is_new;
    if (!MakeDirectory(to, to_is_new, *components, name, &is_new)) {
      return false;
    }
    const internal::DirectoryHandle to_child = to.OpenChild(name);
    if (!to_child.IsValid()) return false;
    components->push_back(name);
    const bool copied =
        CopyContents(from_child, from_path, to_child, is_new, components);
    components->pop_back();
    return copied;
  }

  bool CopyEntry(const internal::DirectoryHandle& from, const std::string& name,
                 const internal::DirectoryHandle& to, bool to_is_new,
                 const std::vector<std::string>& components, bool is_link) {
    bool replace = false;
    if (!to_is_new) {
      const uint32_t existing = to.ChildAttributes(name);
      if (existing != internal::kInvalidFileAttributes) {
        if (fail_if_exists_) {
          internal::SetLastSystemError(internal::kErrorFileExists);
          return false;
        }
        if ((existing & internal::kFileAttributeDirectory) != 0 &&
            (existing & internal::kFileAttributeReparsePoint) == 0) {
          internal::SetLastSystemError(internal::kErrorIsADirectory);
          return false;
        }
        replace = true;
      } else if (!internal::IsNotFoundError(internal::LastSystemError())) {
        return false;
      }
    }
    if (!replace) {
      if (!Copy(from, name, to, name, is_link)) return false;
      if (!to_is_new) journal_.push_back({components, name, false});
      return true;
    }
    std::string staged_name;
    if (!CopyToFreshName(from, name, to, is_link, &staged_name)) return false;
    staged_.push_back({components, name, std::move(staged_name)});
    return true;
  }

  static bool Copy(const internal::DirectoryHandle& from,
                   const std::string& name, const internal::DirectoryHandle& to,
                   const std::string& target_name, bool is_link) {
    return is_link ? from.CopyChildLinkTo(name, to, target_name)
                   : from.CopyChildFileTo(name, to, target_name);
  }

  // Copies `name` to a new entry with a name of its own in `to`.
  static bool CopyToFreshName(const internal::DirectoryHandle& from,
                              const std::string& name,
                              const internal::DirectoryHandle& to, bool is_link,
                              std::string* staged) {
    for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
      *staged = ".lumo-copy-" + RandomDigits();
      if (Copy(from, name, to, *staged, is_link)) return true;
      if (!internal::IsExistsError(internal::LastSystemError())) return false;
    }
    return false;
  }

  static constexpr int kStagingAttempts = 10;

  const bool recursive_;
  const bool fail_if_exists_;
  std::vector<JournalEntry> journal_;
  std::deque<Staged> staged_;
};

// The name that the directory `from_path` (resolved: `real_from`) takes
// when it is copied or moved into another directory.
std::string NestedName(const FilePath& from_path, const FilePath& real_from) {
  std::string name = from_path.BaseName().value();
  return IsEntryName(name) ? name : real_from.BaseName().value();
}

// Whether the copy of the directory `real_from` (resolved) would land on the
// source itself or inside it: at `nested_name` inside the directory `to_path`
// when `nest`, otherwise at `to_path`. Both ends are resolved, links
// included, so that any spelling of the paths is seen through; false with
// errno set when one cannot be resolved.
bool TargetInsideSource(const FilePath& real_from, const FilePath& to_path,
                        bool nest, const std::string& nested_name,
                        bool* inside) {
  const bool to_exists = PathExists(to_path);
  const FilePath real_to =
      MakeAbsoluteFilePath(to_exists ? to_path : to_path.DirName());
  if (real_to.empty()) return false;
  // A missing target lies in its (resolved) parent, a nested one in the
  // target; the place where the copy lands must be outside the source.
  // Compared by components, as FilePath::IsParent does (the appended name
  // joins with a backslash), a drive letter in either case.
  std::vector<std::string> source;
  std::vector<std::string> landing;
  real_from.GetComponents(&source);
  real_to.GetComponents(&landing);
  if (nest) landing.push_back(nested_name);
  *inside = landing.size() >= source.size();
  for (size_t i = 0; *inside && i < source.size(); ++i) {
    *inside = i == 0 ? absl::EqualsIgnoreCase(source[i], landing[i])
                     : source[i] == landing[i];
  }
  return true;
}

bool CopyDirectoryWithChoice(const FilePath& from_path, const FilePath& to_path,
                             bool recursive, bool fail_if_exists) {
  if (IsTooLong(from_path) || IsTooLong(to_path)) {
    internal::SetLastSystemError(internal::kErrorNameTooLong);
    return false;
  }

  const FilePath real_from = MakeAbsoluteFilePath(from_path);
  if (real_from.empty()) return false;
  // Copied into an existing directory, the source directory itself is
  // recreated there.
  const bool nest = recursive && DirectoryExists(to_path);
  const std::string nested_name = NestedName(from_path, real_from);
  bool inside = false;
  if (!TargetInsideSource(real_from, to_path, nest, nested_name, &inside)) {
    return false;
  }
  if (inside) {
    internal::SetLastSystemError(internal::kErrorInvalidArgument);
    return false;
  }

  // The caller's paths are followed to the source and to the target; inside
  // them nothing is.
  const internal::DirectoryHandle from =
      internal::DirectoryHandle::Open(from_path, /*follow_link=*/true);
  if (!from.IsValid()) {
    if (internal::LastSystemError() != internal::kErrorNotADirectory) {
      return false;
    }
    // A file is copied as a file.
    return CopyFileWithChoice(from_path,
                              nest ? to_path.Append(nested_name) : to_path,
                              fail_if_exists);
  }

  TreeCopy copy(recursive, fail_if_exists);
  std::vector<std::string> components;
  if (nest) {
    const internal::DirectoryHandle root =
        internal::DirectoryHandle::Open(to_path, /*follow_link=*/true);
    if (!root.IsValid()) return false;
    bool is_new;
    if (!copy.MakeDirectory(root, false, components, nested_name, &is_new)) {
      return false;
    }
    bool copied;
    {
      // Closed before an undo that may remove it.
      const internal::DirectoryHandle to = root.OpenChild(nested_name);
      copied = to.IsValid();
      if (copied) {
        components.push_back(nested_name);
        copied = copy.CopyContents(from, from_path, to, is_new, &components) &&
                 copy.Commit(root);
      }
    }
    if (!copied) copy.Undo(root);
    return copied;
  }

  bool made_target = false;
  if (!DirectoryExists(to_path)) {
    if (!internal::MakeDirectory(to_path, false)) return false;
    made_target = true;
  }
  bool copied;
  {
    // Closed before the target that this copy made is removed again.
    const internal::DirectoryHandle to =
        internal::DirectoryHandle::Open(to_path, /*follow_link=*/!made_target);
    copied = to.IsValid() &&
             copy.CopyContents(from, from_path, to, made_target, &components) &&
             copy.Commit(to);
    if (!copied && to.IsValid()) copy.Undo(to);
  }
  if (!copied) {
    if (made_target) {
      const int error = internal::LastSystemError();
      DeletePath(to_path, true);
      internal::SetLastSystemError(error);
    }
  }
  return copied;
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
  // Read directly rather than through FileEnumerator, which leaves out
  // names that FilePath cannot carry.
  const internal::DirectoryHandle directory =
      internal::DirectoryHandle::Open(path, /*follow_link=*/true);
  std::vector<FileEnumerator::FileInfo> entries;
  if (!directory.IsValid() || !directory.ReadEntries(&entries)) return true;
  return std::all_of(entries.begin(), entries.end(),
                     [](const FileEnumerator::FileInfo& entry) {
                       return entry.name() == FilePath::kCurrentDirectory ||
                              entry.name() == FilePath::kParentDirectory;
                     });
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
    if (error) *error = File::OSErrorToFileError(internal::kErrorNameTooLong);
    internal::SetLastSystemError(internal::kErrorNameTooLong);
    return false;
  }
  const uint32_t attributes = internal::GetFileAttributes(path);
  if (attributes != internal::kInvalidFileAttributes) {
    if (attributes & internal::kFileAttributeDirectory) return true;
    if (error) *error = File::kFileErrorNotADirectory;
    internal::SetLastSystemError(internal::kErrorFileExists);
    return false;
  }

  const FilePath parent = path.DirName();
  if (parent == path) {
    // A root that does not exist.
    if (error) *error = File::kFileErrorNotFound;
    internal::SetLastSystemError(internal::kErrorNotFound);
    return false;
  }
  if (!CreateDirectoryAndGetError(parent, error)) return false;

  if (internal::MakeDirectory(path, false)) return true;
  const int make_error = internal::LastSystemError();
  // Someone else may have created it in the meantime.
  if (internal::IsExistsError(make_error) && DirectoryExists(path)) {
    return true;
  }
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
  if (IsTooLong(path)) {
    internal::SetLastSystemError(internal::kErrorNameTooLong);
    return false;
  }
  return internal::RemoveAtReboot(path);
}

bool CopyFileA(const FilePath& from_path, const FilePath& to_path) {
  return CopyFileWithChoice(from_path, to_path, false);
}

bool CopyDirectory(const FilePath& from_path, const FilePath& to_path,
                   bool recursive) {
  if (RefusedParentReference(from_path, to_path)) return false;
  return CopyDirectoryWithChoice(from_path, to_path, recursive, false);
}

bool CopyDirectoryExcl(const FilePath& from_path, const FilePath& to_path,
                       bool recursive) {
  if (RefusedParentReference(from_path, to_path)) return false;
  return CopyDirectoryWithChoice(from_path, to_path, recursive, true);
}

bool Move(const FilePath& from_path, const FilePath& to_path) {
  if (RefusedParentReference(from_path, to_path)) return false;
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
      *temp_file = internal::LongPathForm(path);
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
    SetLastSystemError(kErrorNameTooLong);
    return false;
  }
  // A real directory (not a link to one) goes into an existing directory
  // at the target, empty or not, whether it is renamed there or copied, so
  // that the result never depends on the file systems involved.
  const uint32_t attributes = GetFileAttributes(from_path);
  const bool is_directory = attributes != kInvalidFileAttributes &&
                            (attributes & kFileAttributeDirectory) != 0 &&
                            (attributes & kFileAttributeReparsePoint) == 0;
  FilePath rename_to = to_path;
  if (is_directory && DirectoryExists(to_path)) {
    const FilePath real_from = MakeAbsoluteFilePath(from_path);
    if (real_from.empty()) return false;
    const std::string nested_name = NestedName(from_path, real_from);
    // Into itself or its own parent (which would nest it onto itself): the
    // source stays as it is.
    bool inside = false;
    if (!TargetInsideSource(real_from, to_path, true, nested_name, &inside)) {
      return false;
    }
    if (inside) {
      SetLastSystemError(kErrorInvalidArgument);
      return false;
    }
    rename_to = to_path.Append(nested_name);
  }
  if (MovePathReplacing(from_path, rename_to)) return true;
  const int move_error = LastSystemError();
  // A directory that cannot be renamed there is copied and then deleted.
  if (!is_directory ||
      !CopyDirectoryWithChoice(from_path, to_path, true, false)) {
    SetLastSystemError(move_error);
    return false;
  }
  // Only now, with the whole tree at the target, does the source go. A
  // failure here leaves that copy in place: it may be the only whole one.
  return DeleteFileRecursively(from_path);
}

bool CopyAndDeleteDirectory(const FilePath& from_path,
                            const FilePath& to_path) {
  return CopyDirectory(from_path, to_path, true) &&
         DeleteFileRecursively(from_path);
}

}  // namespace internal
}  // namespace lumo
