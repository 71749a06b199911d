/*
 * Orders directory entries by name, so that a listing does not depend on the order the system
 * returned them in.
 */
#include "lumo/files/internal/native_file_system.h"

#include <algorithm>
#include <string>

#include "absl/strings/ascii.h"

namespace lumo {
namespace internal {

namespace {

bool NameLess(const FileEnumerator::FileInfo& a,
              const FileEnumerator::FileInfo& b) {
  const std::string& x = a.name();
  const std::string& y = b.name();
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    const char cx = absl::ascii_tolower(static_cast<unsigned char>(x[i]));
    const char cy = absl::ascii_tolower(static_cast<unsigned char>(y[i]));
    if (cx != cy) {
      // Compared unsigned, so bytes from 0x80 up sort after ASCII.
      return static_cast<unsigned char>(cx) < static_cast<unsigned char>(cy);
    }
  }
  if (x.size() != y.size()) return x.size() < y.size();
  // Names equal but for case still get a fixed order: "A" before "a".
  return x < y;
}

}  // namespace

void SortEntriesByName(std::vector<FileEnumerator::FileInfo>* entries) {
  std::sort(entries->begin(), entries->end(), NameLess);
}

}  // namespace internal
}  // namespace lumo
