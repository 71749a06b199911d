#ifndef LUMO_FILES_FILE_ENUMERATOR_H_
#define LUMO_FILES_FILE_ENUMERATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stack>
#include <string>
#include <vector>

#include "lumo/base/export.h"
#include "lumo/files/file.h"
#include "lumo/files/file_path.h"

namespace lumo {

namespace internal {
class DirectoryHandle;
}  // namespace internal

// Walks the entries of a directory, optionally with its subdirectories, and
// returns those of the requested kinds whose names match a wildcard pattern
// ("*" any run of characters, "?" one character, ASCII case ignored; several
// patterns may be separated by ";"). Names may hold those characters too: in
// a directory that has an entry named exactly as the pattern, that entry
// alone matches ("*" and "*.*" still match every name).
//
// Entries of one directory come in name order (ASCII case ignored). The
// pending subdirectories form a stack: the walk finishes the current
// directory, then continues with the most recently found subdirectory.
// Symbolic links are reported but never entered, so a walk stays inside the
// tree it was started on (the root itself may be a link: that is where the
// caller asked to go). Subdirectories are opened from their open parent,
// never by a path from the root, so a directory that is swapped for a link
// while the walk runs is skipped, not followed (under kStopEnumeration it
// ends the walk). Names holding a backslash are not reported: FilePath would
// read that byte as a separator and name some other file. While subdirectories
// are pending the walk keeps their parents open: about one descriptor per
// level of depth. On Windows a directory the walk holds open does not share
// deletion, so it cannot be renamed or removed until the walk has moved on.
// One thread at a time.
class LUMO_EXPORT FileEnumerator {
 public:
  // File-type bits.
  enum FileType {
    kFiles = 1,          // Report files (and links to files).
    kDirectories = 2,    // Report directories (and links to them).
    kIncludeDotDot = 4,  // Report the ".." entry of each directory too.
  };

  enum class FolderSearchPolicy {
    // The pattern selects the entries of the root directory only; matching
    // subdirectories are then walked completely.
    kMatchOnly = 0,
    // Every directory is walked completely and every entry is matched.
    kAll = 1,
  };

  enum class ErrorPolicy {
    // A directory that cannot be read is skipped.
    kIgnoreErrors = 0,
    // The first directory that cannot be read ends the walk; GetError says
    // why.
    kStopEnumeration = 1,
  };

  // One directory entry as the directory search saw it. A default FileInfo
  // is all zeros.
  class LUMO_EXPORT FileInfo {
   public:
    FileInfo();
    FileInfo(std::string name, uint32_t attributes, int64_t size,
             absl::Time last_modified);

    // The entry's own name, not its full path.
    FilePath GetName() const;
    const std::string& name() const { return name_; }
    int64_t GetSize() const { return size_; }
    bool IsDirectory() const;
    bool IsSymbolicLink() const;
    absl::Time GetLastModifiedTime() const { return last_modified_; }
    // The attribute bits: read-only 0x1, directory 0x10, symbolic link 0x400.
    uint32_t attributes() const { return attributes_; }

   private:
    friend class FileEnumerator;

    std::string name_;
    uint32_t attributes_ = 0;
    int64_t size_ = 0;
    absl::Time last_modified_;
  };

  FileEnumerator(const FilePath& root_path, bool recursive, int file_type);
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                 const std::string& pattern);
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                 const std::string& pattern,
                 FolderSearchPolicy folder_search_policy);
  FileEnumerator(const FilePath& root_path, bool recursive, int file_type,
                 const std::string& pattern,
                 FolderSearchPolicy folder_search_policy,
                 ErrorPolicy error_policy);
  FileEnumerator(const FileEnumerator&) = delete;
  FileEnumerator& operator=(const FileEnumerator&) = delete;
  ~FileEnumerator();

  // The next matching entry as the root path with the names below it
  // appended, or the empty path at the end (or after a stopping error).
  FilePath Next();
  // The entry that Next returned last.
  FileInfo GetInfo() const;
  // kFileOk, or why a kStopEnumeration walk ended early.
  File::Error GetError() const { return error_; }

 private:
  // A directory still to be searched: the root (no parent, opened by its
  // path) or a subdirectory found in the open directory `parent`.
  struct PendingDirectory {
    FilePath path;
    std::shared_ptr<internal::DirectoryHandle> parent;
    std::string name;
  };

  // Opens and reads the directory `pending`; false when it cannot be read
  // (or, under a pattern, nothing in it matches), with errno set.
  bool StartSearch(const PendingDirectory& pending);
  bool IsTypeMatched(bool is_directory) const;
  // Whether the open search has an entry named exactly as the pattern
  // (which then matches that entry alone).
  bool SearchHasEntryNamedPattern() const;

  // True while a directory search is open.
  bool has_find_data_ = false;
  FileInfo find_data_;
  // The open search: the directory, the entries read from it and the next
  // one. Its pending subdirectories share the handle.
  std::shared_ptr<internal::DirectoryHandle> search_directory_;
  std::vector<FileInfo> search_entries_;
  bool search_has_entry_named_pattern_ = false;
  size_t next_entry_ = 0;
  FilePath root_path_;
  bool recursive_;
  int file_type_;
  std::string pattern_;
  FolderSearchPolicy folder_search_policy_;
  ErrorPolicy error_policy_;
  File::Error error_ = File::kFileOk;
  std::stack<PendingDirectory> pending_paths_;
};

}  // namespace lumo

#endif  // LUMO_FILES_FILE_ENUMERATOR_H_
