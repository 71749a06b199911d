/*
 * An empty path means that nothing is owned, and the calls that acquire a directory refuse to run
 * until Delete or Take has emptied it. Moves empty the source, so one object is left to delete the
 * directory.
 */
#include "lumo/files/scoped_temp_dir.h"

#include <utility>

#include "lumo/files/file_util.h"

namespace lumo {

ScopedTempDir::ScopedTempDir() = default;

ScopedTempDir::ScopedTempDir(ScopedTempDir&& other) noexcept
    : path_(other.Take()) {}

ScopedTempDir& ScopedTempDir::operator=(ScopedTempDir&& other) noexcept {
  // A self-move would otherwise delete the directory it is meant to keep.
  if (this != &other) {
    if (!path_.empty()) Delete();
    path_ = other.Take();
  }
  return *this;
}

ScopedTempDir::~ScopedTempDir() {
  if (!path_.empty()) Delete();
}

bool ScopedTempDir::CreateUniqueTempDir() {
  if (!path_.empty()) return false;
  return CreateNewTempDirectory(&path_);
}

bool ScopedTempDir::CreateUniqueTempDirUnderPath(const FilePath& base_path) {
  if (!path_.empty()) return false;
  if (!CreateDirectoryA(base_path)) return false;
  return CreateTemporaryDirInDir(base_path, "scoped_dir", &path_);
}

bool ScopedTempDir::Set(const FilePath& path) {
  if (!path_.empty()) return false;
  // A file of that name fails here rather than being owned (and deleted
  // later).
  if (!DirectoryExists(path) && !CreateDirectoryA(path)) return false;
  path_ = path;
  return true;
}

bool ScopedTempDir::Delete() {
  if (path_.empty()) return false;
  // The path is cleared only after success, so a failed call can be repeated and the destructor
  // tries again.
  if (!DeleteFileRecursively(path_)) return false;
  path_.clear();
  return true;
}

FilePath ScopedTempDir::Take() { return std::exchange(path_, FilePath()); }

bool ScopedTempDir::IsValid() const {
  return !path_.empty() && DirectoryExists(path_);
}

}  // namespace lumo
