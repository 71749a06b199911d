#ifndef LUMO_FILES_FILE_PATH_H_
#define LUMO_FILES_FILE_PATH_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/base/export.h"

namespace lumo {

// A file-system path held as one UTF-8 string. Every operation is string
// manipulation only; nothing here touches the file system. Both backslash and
// slash separate components, and a separator that FilePath inserts is always
// a backslash. A leading ASCII letter followed by ':' is a drive letter.
//
// The text never contains a NUL: construction cuts it at the first one.
// Plain value type: distinct objects may be used on any threads.
class LUMO_EXPORT FilePath {
 public:
  // The separators; the first is the one that Append inserts.
  static constexpr char kSeparators[] = "\\/";
  // Length of kSeparators including its terminator.
  static constexpr size_t kSeparatorsLength = sizeof(kSeparators);
  static constexpr char kExtensionSeparator = '.';
  static constexpr char kCurrentDirectory[] = ".";
  static constexpr char kParentDirectory[] = "..";

  FilePath();
  explicit FilePath(std::string_view path);
  FilePath(const FilePath& other);
  FilePath(FilePath&& other) noexcept;
  FilePath& operator=(const FilePath& other);
  FilePath& operator=(FilePath&& other) noexcept;
  ~FilePath();

  const std::string& value() const { return path_; }
  bool empty() const { return path_.empty(); }
  void clear() { path_.clear(); }

  // The text is UTF-8 already, so these pass it through unchanged.
  static FilePath FromUTF8Unsafe(std::string_view utf8);
  std::string AsUTF8Unsafe() const;

  // Conversions from and to UTF-16; ill-formed pieces become U+FFFD.
  static FilePath FromWideCharUnsafe(const std::u16string& wide);
  std::u16string AsWideCharUnsafe() const;

  // True for backslash and slash.
  static bool IsSeparator(char c);

  // Drive prefixes compare ignoring ASCII case when both paths have one;
  // everything else compares exactly.
  bool operator==(const FilePath& other) const;
  bool operator!=(const FilePath& other) const { return !(*this == other); }
  // Byte order of the texts, no case folding.
  bool operator<(const FilePath& other) const { return path_ < other.path_; }

  // The path without its last component: a/b/c gives a/b, a gives ".",
  // /a gives /, C:a gives C:, //server gives //.
  FilePath DirName() const;
  // The last component: a/b/ gives b; a bare root keeps its separator.
  FilePath BaseName() const;
  // The extension of BaseName() with its dot, or empty. Known double
  // extensions (.tar.gz, .user.js, ...) count as one.
  std::string Extension() const;
  // Only the part after the last dot of BaseName(), with that dot.
  std::string FinalExtension() const;
  FilePath RemoveExtension() const;
  FilePath RemoveFinalExtension() const;
  // a/b.tar.gz with "_1" gives a/b_1.tar.gz. An empty suffix returns the path
  // unchanged; a base name that is empty, "." or ".." gives the empty path.
  FilePath InsertBeforeExtension(std::string_view suffix) const;
  // The path without trailing separators, keeping a root (and a pair of
  // leading separators) intact.
  FilePath StripTrailingSeparators() const;

  // The path with `component` added after a backslash (no separator is added
  // after a trailing separator or a bare drive letter). "." Append b gives b.
  // An absolute component is appended like any other.
  FilePath Append(std::string_view component) const;
  FilePath Append(const FilePath& component) const;

  // When this path is a proper ancestor of `child`, appends the components of
  // `child` below it to `*path` (if not null) and returns true; otherwise
  // returns false and leaves `*path` unchanged.
  bool AppendRelativePath(const FilePath& child, FilePath* path) const;
  bool IsParent(const FilePath& child) const;

  // The components, root first: C:\a\b gives C:, \, a, b.
  void GetComponents(std::vector<std::string>* components) const;

  // With a drive letter: a separator follows the colon. Otherwise: the path
  // starts with two separators.
  bool IsAbsolute() const;
  // True when some component is made only of dots and blanks (". \n\r\t")
  // and contains "..".
  bool ReferencesParent() const;

 private:
  void StripTrailingSeparatorsInternal();

  std::string path_;
};

}  // namespace lumo

#endif  // LUMO_FILES_FILE_PATH_H_
