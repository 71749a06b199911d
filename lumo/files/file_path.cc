#include "lumo/files/file_path.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "lumo/base/utf_string_conversions.h"

namespace lumo {

namespace {

constexpr size_t npos = std::string::npos;

// Extensions that are treated as one although they hold two dots.
constexpr std::string_view kCommonDoubleExtensions[] = {"user.js"};
// Second extensions that join the one before them when that one is short.
constexpr std::string_view kCommonDoubleExtensionSuffixes[] = {
    "gz", "xz", "bz2", "z", "bz"};

// Debian's abseil has its own string_view type, so the comparison is here.
bool EqualsIgnoreCaseASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (absl::ascii_tolower(static_cast<unsigned char>(a[i])) !=
        absl::ascii_tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The index of the drive letter's colon, or npos.
size_t FindDriveLetter(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && absl::ascii_isalpha(path[0])) {
    return 1;
  }
  return npos;
}

// True for a component that is exactly a drive letter and its colon.
bool IsDriveComponent(std::string_view component) {
  return component.size() == 2 && FindDriveLetter(component) == 1;
}

bool EqualDriveIgnoringCase(std::string_view a, std::string_view b) {
  size_t a_letter = FindDriveLetter(a);
  size_t b_letter = FindDriveLetter(b);
  if (a_letter == npos || b_letter == npos) return a == b;
  return EqualsIgnoreCaseASCII(a.substr(0, a_letter + 1),
                               b.substr(0, b_letter + 1)) &&
         a.substr(a_letter + 1) == b.substr(b_letter + 1);
}

bool AreAllSeparators(std::string_view text) {
  return text.find_first_not_of(FilePath::kSeparators) == npos;
}

// The position of the last dot of `path`, which counts even when it is the
// last character. "." and ".." have none.
size_t FinalExtensionSeparatorPosition(std::string_view path) {
  if (path == FilePath::kCurrentDirectory ||
      path == FilePath::kParentDirectory) {
    return npos;
  }
  return path.rfind(FilePath::kExtensionSeparator);
}

// Like FinalExtensionSeparatorPosition, but moves back to the dot before it
// when the two make one of the known double extensions.
size_t ExtensionSeparatorPosition(std::string_view path) {
  const size_t last_dot = FinalExtensionSeparatorPosition(path);
  if (last_dot == npos || last_dot == 0) return last_dot;

  const size_t penultimate_dot =
      path.rfind(FilePath::kExtensionSeparator, last_dot - 1);
  const size_t last_separator =
      path.find_last_of(FilePath::kSeparators, last_dot - 1);
  if (penultimate_dot == npos ||
      (last_separator != npos && penultimate_dot < last_separator)) {
    return last_dot;
  }

  const std::string_view double_extension = path.substr(penultimate_dot + 1);
  for (std::string_view known : kCommonDoubleExtensions) {
    if (EqualsIgnoreCaseASCII(double_extension, known)) {
      return penultimate_dot;
    }
  }

  const std::string_view extension = path.substr(last_dot + 1);
  for (std::string_view suffix : kCommonDoubleExtensionSuffixes) {
    if (EqualsIgnoreCaseASCII(extension, suffix)) {
      // Only a middle part of one to four characters makes a double
      // extension (tar, tgz, ...); x.longname.gz keeps .gz alone.
      const size_t middle = last_dot - penultimate_dot;
      if (middle > 1 && middle <= 5) return penultimate_dot;
    }
  }
  return last_dot;
}

std::string_view CutAtNul(std::string_view text) {
  return text.substr(0, text.find('\0'));
}

}  // namespace

FilePath::FilePath() = default;
FilePath::FilePath(std::string_view path) : path_(CutAtNul(path)) {}
FilePath::FilePath(const FilePath& other) = default;
FilePath::FilePath(FilePath&& other) noexcept = default;
FilePath& FilePath::operator=(const FilePath& other) = default;
FilePath& FilePath::operator=(FilePath&& other) noexcept = default;
FilePath::~FilePath() = default;

// static
FilePath FilePath::FromUTF8Unsafe(std::string_view utf8) {
  return FilePath(utf8);
}

std::string FilePath::AsUTF8Unsafe() const { return path_; }

// static
FilePath FilePath::FromWideCharUnsafe(const std::u16string& wide) {
  return FilePath(WideToUTF8(wide));
}

std::u16string FilePath::AsWideCharUnsafe() const { return UTF8ToWide(path_); }

// static
bool FilePath::IsSeparator(char c) { return c == '\\' || c == '/'; }

bool FilePath::operator==(const FilePath& other) const {
  return EqualDriveIgnoringCase(path_, other.path_);
}

void FilePath::StripTrailingSeparatorsInternal() {
  // Separators right after a drive letter or at the very start form the
  // root and are never removed.
  const size_t start = FindDriveLetter(path_) + 2;  // 1 without a letter.
  size_t last_stripped = npos;
  for (size_t pos = path_.size(); pos > start && IsSeparator(path_[pos - 1]);
       --pos) {
    // Exactly two leading separators (//server style) are kept, but three
    // or more shrink to a single one.
    if (pos != start + 1 || last_stripped == start + 2 ||
        !IsSeparator(path_[start - 1])) {
      path_.resize(pos - 1);
      last_stripped = pos;
    }
  }
}

FilePath FilePath::StripTrailingSeparators() const {
  FilePath stripped(*this);
  stripped.StripTrailingSeparatorsInternal();
  return stripped;
}

FilePath FilePath::DirName() const {
  FilePath dir(*this);
  dir.StripTrailingSeparatorsInternal();

  // npos + 1 is 0, so without a letter `letter + k` is simply k - 1.
  const size_t letter = FindDriveLetter(dir.path_);
  const size_t last_separator = dir.path_.find_last_of(kSeparators);
  if (last_separator == npos) {
    // Only a drive letter (or nothing) is left of a one-component path.
    dir.path_.resize(letter + 1);
  } else if (last_separator == letter + 1) {
    // The root separator itself.
    dir.path_.resize(letter + 2);
  } else if (last_separator == letter + 2 &&
             IsSeparator(dir.path_[letter + 1])) {
    // Two leading separators make a root of their own.
    dir.path_.resize(letter + 3);
  } else if (last_separator != 0) {
    dir.path_.resize(last_separator);
  }

  dir.StripTrailingSeparatorsInternal();
  // Appended, not assigned: GCC 12 at -O2 warns falsely (-Wrestrict) of an
  // overlapping copy when a short literal is assigned to a string.
  if (dir.path_.empty()) dir.path_.append(kCurrentDirectory);
  return dir;
}

FilePath FilePath::BaseName() const {
  FilePath base(*this);
  base.StripTrailingSeparatorsInternal();

  const size_t letter = FindDriveLetter(base.path_);
  if (letter != npos) base.path_.erase(0, letter + 1);

  // A lone root separator stays.
  const size_t last_separator = base.path_.find_last_of(kSeparators);
  if (last_separator != npos && last_separator < base.path_.size() - 1) {
    base.path_.erase(0, last_separator + 1);
  }
  return base;
}

std::string FilePath::Extension() const {
  const FilePath base = BaseName();
  const size_t dot = ExtensionSeparatorPosition(base.path_);
  if (dot == npos) return std::string();
  return base.path_.substr(dot);
}

std::string FilePath::FinalExtension() const {
  const FilePath base = BaseName();
  const size_t dot = FinalExtensionSeparatorPosition(base.path_);
  if (dot == npos) return std::string();
  return base.path_.substr(dot);
}

FilePath FilePath::RemoveExtension() const {
  // The dot is looked up in the whole text only when the base name has an
  // extension, so that a dot in a directory name never counts.
  if (Extension().empty()) return *this;
  const size_t dot = ExtensionSeparatorPosition(path_);
  if (dot == npos) return *this;
  return FilePath(std::string_view(path_).substr(0, dot));
}

FilePath FilePath::RemoveFinalExtension() const {
  if (FinalExtension().empty()) return *this;
  const size_t dot = FinalExtensionSeparatorPosition(path_);
  if (dot == npos) return *this;
  return FilePath(std::string_view(path_).substr(0, dot));
}

FilePath FilePath::InsertBeforeExtension(std::string_view suffix) const {
  if (suffix.empty()) return *this;
  const std::string base = BaseName().path_;
  if (base.empty() || base == kCurrentDirectory || base == kParentDirectory) {
    return FilePath();
  }
  std::string result = RemoveExtension().path_;
  result.append(suffix);
  result.append(Extension());
  return FilePath(result);
}

FilePath FilePath::Append(std::string_view component) const {
  component = CutAtNul(component);
  if (path_ == kCurrentDirectory && !component.empty()) {
    return FilePath(component);
  }

  FilePath joined(*this);
  joined.StripTrailingSeparatorsInternal();
  if (!component.empty() && !joined.path_.empty() &&
      !IsSeparator(joined.path_.back()) &&
      FindDriveLetter(joined.path_) + 1 != joined.path_.size()) {
    // No separator after a bare "C:", which would change its meaning.
    joined.path_.push_back(kSeparators[0]);
  }
  joined.path_.append(component);
  return joined;
}

FilePath FilePath::Append(const FilePath& component) const {
  return Append(std::string_view(component.path_));
}

bool FilePath::AppendRelativePath(const FilePath& child, FilePath* path) const {
  std::vector<std::string> parent_components;
  std::vector<std::string> child_components;
  GetComponents(&parent_components);
  child.GetComponents(&child_components);

  if (parent_components.empty() ||
      parent_components.size() >= child_components.size()) {
    return false;
  }

  auto parent_it = parent_components.begin();
  auto child_it = child_components.begin();
  // Drive letters match in either case; everything else exactly. Only a
  // bare "C:" is a drive: "./c:x" has the ordinary component "c:x".
  if (IsDriveComponent(*parent_it) && IsDriveComponent(*child_it)) {
    if (!EqualsIgnoreCaseASCII(*parent_it, *child_it)) return false;
    ++parent_it;
    ++child_it;
  }
  for (; parent_it != parent_components.end(); ++parent_it, ++child_it) {
    if (*parent_it != *child_it) return false;
  }

  if (path != nullptr) {
    for (; child_it != child_components.end(); ++child_it) {
      *path = path->Append(*child_it);
    }
  }
  return true;
}

bool FilePath::IsParent(const FilePath& child) const {
  return AppendRelativePath(child, nullptr);
}

void FilePath::GetComponents(std::vector<std::string>* components) const {
  components->clear();
  if (path_.empty()) return;

  std::vector<std::string> reversed;
  FilePath current(*this);
  FilePath base;
  // Walk upwards until DirName no longer changes the path.
  while (current != current.DirName()) {
    base = current.BaseName();
    if (!AreAllSeparators(base.path_)) reversed.push_back(base.path_);
    current = current.DirName();
  }

  // What remains is a root, a drive, "." or a last relative component.
  base = current.BaseName();
  if (!base.path_.empty() && base.path_ != kCurrentDirectory) {
    reversed.push_back(base.path_);
  }
  const FilePath dir = current.DirName();
  const size_t letter = FindDriveLetter(dir.path_);
  if (letter != npos) reversed.push_back(dir.path_.substr(0, letter + 1));

  components->assign(reversed.rbegin(), reversed.rend());
}

bool FilePath::IsAbsolute() const {
  const size_t letter = FindDriveLetter(path_);
  if (letter != npos) {
    return path_.size() > letter + 1 && IsSeparator(path_[letter + 1]);
  }
  return path_.size() > 1 && IsSeparator(path_[0]) && IsSeparator(path_[1]);
}

bool FilePath::ReferencesParent() const {
  if (path_.find(kParentDirectory) == npos) return false;
  std::vector<std::string> components;
  GetComponents(&components);
  return std::any_of(components.begin(), components.end(),
                     [](const std::string& component) {
                       // Trailing dots and blanks are dropped by Windows
                       // file names, so ".. " still names the parent.
                       return component.find_first_not_of(". \n\r\t") == npos &&
                              component.find(kParentDirectory) != npos;
                     });
}

}  // namespace lumo
