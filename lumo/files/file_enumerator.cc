#include "lumo/files/file_enumerator.h"

#include <cerrno>
#include <utility>

#include "lumo/files/internal/native_file_system.h"
#include "lumo/files/internal/wildcard.h"

namespace lumo {

// FileEnumerator::FileInfo ---------------------------------------------------

FileEnumerator::FileInfo::FileInfo() = default;

FileEnumerator::FileInfo::FileInfo(std::string name, uint32_t attributes,
                                   int64_t size, absl::Time last_modified)
    : name_(std::move(name)),
      attributes_(attributes),
      size_(size),
      last_modified_(last_modified) {}

FilePath FileEnumerator::FileInfo::GetName() const { return FilePath(name_); }

bool FileEnumerator::FileInfo::IsDirectory() const {
  return (attributes_ & internal::kFileAttributeDirectory) != 0;
}

bool FileEnumerator::FileInfo::IsSymbolicLink() const {
  return (attributes_ & internal::kFileAttributeReparsePoint) != 0;
}

// FileEnumerator -------------------------------------------------------------

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type)
    : FileEnumerator(root_path, recursive, file_type, std::string(),
                     FolderSearchPolicy::kMatchOnly,
                     ErrorPolicy::kIgnoreErrors) {}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type, const std::string& pattern)
    : FileEnumerator(root_path, recursive, file_type, pattern,
                     FolderSearchPolicy::kMatchOnly,
                     ErrorPolicy::kIgnoreErrors) {}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type, const std::string& pattern,
                               FolderSearchPolicy folder_search_policy)
    : FileEnumerator(root_path, recursive, file_type, pattern,
                     folder_search_policy, ErrorPolicy::kIgnoreErrors) {}

FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type, const std::string& pattern,
                               FolderSearchPolicy folder_search_policy,
                               ErrorPolicy error_policy)
    : recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern.empty() ? std::string("*") : pattern),
      folder_search_policy_(folder_search_policy),
      error_policy_(error_policy) {
  pending_paths_.push(root_path);
}

FileEnumerator::~FileEnumerator() = default;

FileEnumerator::FileInfo FileEnumerator::GetInfo() const { return find_data_; }

bool FileEnumerator::IsTypeMatched(bool is_directory) const {
  return (file_type_ & (is_directory ? kDirectories : kFiles)) != 0;
}

bool FileEnumerator::StartSearch() {
  search_entries_.clear();
  next_entry_ = 0;
  const bool follow_link = std::exchange(searching_root_, false);
  if (!internal::ReadDirectoryEntries(root_path_, follow_link,
                                      &search_entries_)) {
    return false;
  }
  // Under kMatchOnly the pattern selects what the first search returns, as
  // a system search with a file-name filter would.
  if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly &&
      pattern_ != "*") {
    std::erase_if(search_entries_, [this](const FileInfo& entry) {
      return !internal::MatchesWildcard(entry.name_, pattern_);
    });
  }
  if (search_entries_.empty()) {
    // A filtered search that finds nothing fails as "not found".
    internal::SetLastSystemError(ENOENT);
    return false;
  }
  return true;
}

FilePath FileEnumerator::Next() {
  while (has_find_data_ || !pending_paths_.empty()) {
    if (!has_find_data_) {
      root_path_ = pending_paths_.top();
      pending_paths_.pop();
      has_find_data_ = StartSearch();
    } else if (++next_entry_ >= search_entries_.size()) {
      // The directory is exhausted: the normal end of a search.
      search_entries_.clear();
      has_find_data_ = false;
      if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly) {
        pattern_ = "*";
      }
      continue;
    }

    if (!has_find_data_) {
      const int last_error = internal::LastSystemError();
      // The pattern filtered the first directory only.
      if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly) {
        pattern_ = "*";
      }
      if (error_policy_ == ErrorPolicy::kIgnoreErrors) continue;
      error_ = File::OSErrorToFileError(static_cast<unsigned long>(last_error));
      return FilePath();
    }

    const FileInfo& entry = search_entries_[next_entry_];
    const std::string& name = entry.name_;
    if (name == FilePath::kCurrentDirectory) continue;
    const bool is_dot_dot = name == FilePath::kParentDirectory;
    if (is_dot_dot && (file_type_ & kIncludeDotDot) == 0) continue;

    FilePath path = root_path_.Append(name);
    const bool is_directory = entry.IsDirectory();
    // ".." is never walked into (that would leave the tree and never end),
    // and neither is a symbolic link, wherever it points.
    if (recursive_ && is_directory && !is_dot_dot) {
      const uint32_t attributes = internal::GetFileAttributes(path);
      if (attributes != internal::kInvalidFileAttributes &&
          (attributes & internal::kFileAttributeReparsePoint) == 0) {
        pending_paths_.push(path);
      }
    }

    if (IsTypeMatched(is_directory) &&
        (folder_search_policy_ != FolderSearchPolicy::kAll ||
         internal::MatchesWildcard(name, pattern_))) {
      find_data_ = entry;
      return path;
    }
  }
  return FilePath();
}

}  // namespace lumo
