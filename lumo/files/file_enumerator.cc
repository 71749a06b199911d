/*
 * Walks a directory tree lazily: each call to Next resumes where the last one stopped and returns
 * one matching path. Directories wait on a stack; StartSearch opens the top one, reads its whole
 * listing into memory and filters it, and Next then steps through that listing by index, stacking
 * subdirectories as it meets them. Listing, index and open handle are shared state that lasts
 * between calls. GetInfo describes the entry behind the path returned last.
 */
#include "lumo/files/file_enumerator.h"

#include <algorithm>
#include <utility>

#include "lumo/files/internal/directory_walk_hook.h"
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
  // Independent of the directory bit: an entry with attributes 0x410 is both, so Next can report
  // it as a directory yet not enter it.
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

// An empty pattern is stored as "*", the value StartSearch checks for to skip filtering.
FileEnumerator::FileEnumerator(const FilePath& root_path, bool recursive,
                               int file_type, const std::string& pattern,
                               FolderSearchPolicy folder_search_policy,
                               ErrorPolicy error_policy)
    : recursive_(recursive),
      file_type_(file_type),
      pattern_(pattern.empty() ? std::string("*") : pattern),
      folder_search_policy_(folder_search_policy),
      error_policy_(error_policy) {
  pending_paths_.push({root_path, nullptr, std::string()});
}

FileEnumerator::~FileEnumerator() = default;

FileEnumerator::FileInfo FileEnumerator::GetInfo() const { return find_data_; }

bool FileEnumerator::IsTypeMatched(bool is_directory) const {
  // A mask of kIncludeDotDot alone (4) matches nothing, since 4 & 2 and 4 & 1 are both 0.
  return (file_type_ & (is_directory ? kDirectories : kFiles)) != 0;
}

bool FileEnumerator::SearchHasEntryNamedPattern() const {
  return std::any_of(
      search_entries_.begin(), search_entries_.end(),
      [this](const FileInfo& entry) { return entry.name_ == pattern_; });
}

bool FileEnumerator::StartSearch(const PendingDirectory& pending) {
  search_entries_.clear();
  next_entry_ = 0;
  search_directory_.reset();
  internal::DirectoryHandle directory =
      pending.parent ? pending.parent->OpenChild(pending.name)
                     : internal::DirectoryHandle::Open(pending.path,
                                                       /*follow_link=*/true);
  if (!directory.IsValid() || !directory.ReadEntries(&search_entries_)) {
    return false;
  }
  internal::NotifyDirectoryListed(pending.path);
  // Done before the pattern is looked at, so a dropped name cannot count as the entry named
  // exactly as the pattern.
  std::erase_if(search_entries_, [](const FileInfo& entry) {
    return entry.name_.find('\\') != std::string::npos;
  });
  // Under kMatchOnly the pattern selects what the first search returns, as
  // a system search with a file-name filter would.
  if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly &&
      pattern_ != "*") {
    // Built before the erase below, because the exact-name test has to see the full listing.
    const internal::DirectoryPatternMatcher matcher(
        pattern_, SearchHasEntryNamedPattern());
    std::erase_if(search_entries_, [&matcher](const FileInfo& entry) {
      return !matcher.Matches(entry.name_);
    });
  }
  if (search_entries_.empty()) {
    // A filtered search that finds nothing fails as "not found".
    internal::SetLastSystemError(internal::kErrorNotFound);
    return false;
  }
  // Shared because stacked subdirectories are opened through this handle after the search itself
  // has ended.
  search_directory_ =
      std::make_shared<internal::DirectoryHandle>(std::move(directory));
  // Worked out once per directory; otherwise Next would rescan the listing for every entry.
  search_has_entry_named_pattern_ =
      folder_search_policy_ == FolderSearchPolicy::kAll &&
      SearchHasEntryNamedPattern();
  return true;
}

FilePath FileEnumerator::Next() {
  // With three entries, the opening pass handles index 0, later passes 1 and 2, and the pass that
  // reaches 3 closes the search.
  while (has_find_data_ || !pending_paths_.empty()) {
    if (!has_find_data_) {
      const PendingDirectory pending = std::move(pending_paths_.top());
      pending_paths_.pop();
      // Despite its name, this is the directory being searched now, to which entry names are
      // appended.
      root_path_ = pending.path;
      has_find_data_ = StartSearch(pending);
    } else if (++next_entry_ >= search_entries_.size()) {
      // The directory is exhausted: the normal end of a search.
      search_entries_.clear();
      search_directory_.reset();
      has_find_data_ = false;
      // With pattern "d*" the root listing keeps "docs" and drops "a.txt"; "docs" is then listed
      // under "*".
      if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly) {
        // Not `= "*"`: GCC 12 at -O2 warns falsely (-Wrestrict) of an
        // overlapping copy when a short literal is assigned to a string.
        pattern_.assign(1, '*');
      }
      continue;
    }

    if (!has_find_data_) {
      // Read first, before later calls can overwrite it.
      const int last_error = internal::LastSystemError();
      // The pattern filtered the first directory only.
      if (folder_search_policy_ == FolderSearchPolicy::kMatchOnly) {
        pattern_.assign(1, '*');
      }
      if (error_policy_ == ErrorPolicy::kIgnoreErrors) continue;
      error_ = File::OSErrorToFileError(static_cast<unsigned long>(last_error));
      return FilePath();
    }

    const FileInfo& entry = search_entries_[next_entry_];
    const std::string& name = entry.name_;
    // Skipped before the push below, or the directory would queue itself forever.
    if (name == FilePath::kCurrentDirectory) continue;
    const bool is_dot_dot = name == FilePath::kParentDirectory;
    if (is_dot_dot && (file_type_ & kIncludeDotDot) == 0) continue;

    FilePath path = root_path_.Append(name);
    const bool is_directory = entry.IsDirectory();
    // ".." is never walked into (that would leave the tree and never end),
    // and neither is a symbolic link, wherever it points.
    if (recursive_ && is_directory && !is_dot_dot && !entry.IsSymbolicLink()) {
      // Queued before the type and pattern tests: under kAll with "*.txt", "docs" is not returned
      // but "docs/a.txt" still is.
      pending_paths_.push({path, search_directory_, name});
    }

    // Under kMatchOnly no name test is needed here, as StartSearch has already filtered the
    // listing.
    if (IsTypeMatched(is_directory) &&
        (folder_search_policy_ != FolderSearchPolicy::kAll ||
         internal::DirectoryPatternMatcher(pattern_,
                                           search_has_entry_named_pattern_)
             .Matches(name))) {
      // Copied, so GetInfo stays valid once the listing is cleared.
      find_data_ = entry;
      return path;
    }
  }
  return FilePath();
}

}  // namespace lumo
