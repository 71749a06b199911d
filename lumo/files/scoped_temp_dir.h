#ifndef LUMO_FILES_SCOPED_TEMP_DIR_H_
#define LUMO_FILES_SCOPED_TEMP_DIR_H_

#include "lumo/base/export.h"
#include "lumo/files/file_path.h"

namespace lumo {

// Owns one directory and deletes it, with everything in it, when destroyed.
// Movable, not copyable; one thread at a time.
class LUMO_EXPORT ScopedTempDir {
 public:
  ScopedTempDir();
  ScopedTempDir(ScopedTempDir&& other) noexcept;
  // Deletes the directory owned so far, then takes over `other`'s.
  ScopedTempDir& operator=(ScopedTempDir&& other) noexcept;
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;
  ~ScopedTempDir();

  // Creates a new private directory in the temporary directory and owns it.
  // Fails when a directory is owned already.
  bool CreateUniqueTempDir();
  // Creates `base_path` if needed and a new private directory
  // ("scoped_dir_<digits>") in it, and owns that. Fails when a directory is
  // owned already.
  bool CreateUniqueTempDirUnderPath(const FilePath& base_path);
  // Owns `path`, creating the directory when it does not exist. Fails when a
  // directory is owned already or `path` cannot be a directory.
  bool Set(const FilePath& path);
  // Deletes the owned directory with its contents. On failure the directory
  // stays owned.
  bool Delete();
  // Gives up ownership without deleting; returns the path.
  FilePath Take();

  const FilePath& GetPath() const { return path_; }
  // A directory is owned and exists.
  bool IsValid() const;

 private:
  FilePath path_;
};

}  // namespace lumo

#endif  // LUMO_FILES_SCOPED_TEMP_DIR_H_
