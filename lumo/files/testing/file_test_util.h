#ifndef LUMO_FILES_TESTING_FILE_TEST_UTIL_H_
#define LUMO_FILES_TESTING_FILE_TEST_UTIL_H_

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

#include "lumo/files/file_path.h"
#include "lumo/files/internal/native_file_system.h"

#if !defined(_WIN32)
#include <cerrno>
#endif

namespace lumo {

// Lets test failures show paths as text.
inline void PrintTo(const FilePath& path, std::ostream* os) {
  *os << '"' << path.value() << '"';
}

namespace testing_files {

// Paths use "/" here so that the standard library can open them too.
inline std::string Native(const FilePath& path) {
  std::string text = path.value();
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

// The path for the standard library's streams, read as UTF-8 everywhere
// (a narrow path would be read in the ANSI code page on Windows).
inline std::filesystem::path StreamPath(const FilePath& path) {
  const std::string text = Native(path);
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline bool WriteText(const FilePath& path, const std::string& text) {
  std::ofstream out(StreamPath(path), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The contents of `path`, or "<missing>" when it cannot be read.
inline std::string ReadText(const FilePath& path) {
  std::ifstream in(StreamPath(path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// The calling thread's last system error (errno, or GetLastError on
// Windows).
inline int LastError() { return internal::LastSystemError(); }
inline void SetLastError(int error) { internal::SetLastSystemError(error); }

#if defined(_WIN32)
inline constexpr int kErrorDirectoryNotEmpty = 145;  // ERROR_DIR_NOT_EMPTY
#else
inline constexpr int kErrorDirectoryNotEmpty = ENOTEMPTY;
#endif

// Takes the write permission away (the read-only attribute on Windows).
bool MakeReadOnly(const FilePath& path);
// Whether the owner cannot write `path` (its read-only attribute is set).
inline bool IsReadOnly(const FilePath& path) {
  const uint32_t attributes = internal::GetFileAttributes(path);
  return attributes != internal::kInvalidFileAttributes &&
         (attributes & internal::kFileAttributeReadOnly) != 0;
}

#if !defined(_WIN32)
inline bool MakeReadOnly(const FilePath& path) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::permissions(
      Native(path),
      fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
      fs::perm_options::remove, error);
  return !error;
}
#endif

}  // namespace testing_files
}  // namespace lumo

#endif  // LUMO_FILES_TESTING_FILE_TEST_UTIL_H_
