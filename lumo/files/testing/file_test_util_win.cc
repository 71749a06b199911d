/*
 * Adds the read-only attribute to those the path already has, so the others are kept; when they
 * cannot be read, nothing is changed.
 */
#include "lumo/base/internal/windows_include.h"
#include "lumo/files/testing/file_test_util.h"

namespace lumo {
namespace testing_files {

bool MakeReadOnly(const FilePath& path) {
  const std::wstring wide = internal::WidePath(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         SetFileAttributesW(wide.c_str(),
                            attributes | FILE_ATTRIBUTE_READONLY) != 0;
}

}  // namespace testing_files
}  // namespace lumo
