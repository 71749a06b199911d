#ifndef LUMO_FILES_TESTING_FILE_TEST_UTIL_H_
#define LUMO_FILES_TESTING_FILE_TEST_UTIL_H_

#include <fstream>
#include <iterator>
#include <ostream>
#include <sstream>
#include <string>

#include "lumo/files/file_path.h"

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

inline bool WriteText(const FilePath& path, const std::string& text) {
  std::ofstream out(Native(path), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The contents of `path`, or "<missing>" when it cannot be read.
inline std::string ReadText(const FilePath& path) {
  std::ifstream in(Native(path), std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

}  // namespace testing_files
}  // namespace lumo

#endif  // LUMO_FILES_TESTING_FILE_TEST_UTIL_H_
