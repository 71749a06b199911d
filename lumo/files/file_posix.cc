/*
 * Implements the File operations with POSIX calls on one descriptor, file_. DoInitialize turns the
 * flag bits into an access mode and a disposition, opens the new file, closes the one held before
 * and then records the outcome in the object. The transfer methods repeat short or interrupted
 * calls until the request is met, the file ends or an error occurs. Failures leave their cause in
 * errno, which GetLastFileError translates, so it has to be asked before another system call
 * overwrites the value.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>

#include "lumo/files/file.h"
#include "lumo/files/internal/native_file_system.h"

namespace lumo {

namespace {

// How an open treats an existing or missing file.
enum class Disposition {
  kOpenExisting,
  kCreateNew,
  kOpenAlways,
  kCreateAlways,
  kTruncateExisting,
};

// Several bits may be set, and the order of the tests ranks them: kFlagCreate with kFlagOpenAlways
// gives kOpenAlways, and adding kFlagOpenTruncated gives kTruncateExisting.
Disposition DispositionFromFlags(uint32_t flags) {
  // A later bit replaces an earlier one; truncation replaces them all.
  Disposition disposition = Disposition::kOpenExisting;
  if (flags & File::kFlagOpen) disposition = Disposition::kOpenExisting;
  if (flags & File::kFlagCreate) disposition = Disposition::kCreateNew;
  if (flags & File::kFlagOpenAlways) disposition = Disposition::kOpenAlways;
  if (flags & File::kFlagCreateAlways) {
    disposition = Disposition::kCreateAlways;
  }
  if (flags & File::kFlagOpenTruncated) {
    disposition = Disposition::kTruncateExisting;
  }
  return disposition;
}

// Append is tested before write, so kFlagWrite together with kFlagAppend still opens with
// O_APPEND.
int AccessFromFlags(uint32_t flags) {
  const bool read = (flags & File::kFlagRead) != 0;
  // Append-only access replaces the plain write right.
  if (flags & File::kFlagAppend) return (read ? O_RDWR : O_WRONLY) | O_APPEND;
  if (flags & File::kFlagWrite) return read ? O_RDWR : O_WRONLY;
  // Reading is also what an open for attributes or execution needs here.
  return O_RDONLY;
}

// A signal can interrupt open before it has done anything, so EINTR means trying again; any other
// failure is returned with errno intact.
int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens per `disposition`. `*existed` tells whether the file was there
// before the call.
int OpenWithDisposition(const char* path, int access, Disposition disposition,
                        bool* existed) {
  constexpr mode_t kMode = 0666;  // Narrowed by the process umask.
  // O_CLOEXEC keeps the descriptor from passing to programs that this process starts with exec.
  const int flags = access | O_CLOEXEC;
  *existed = true;
  switch (disposition) {
    case Disposition::kOpenExisting:
      // The mode matters only with O_CREAT, hence the 0 here.
      return OpenRetrying(path, flags, 0);
    case Disposition::kTruncateExisting:
      return OpenRetrying(path, flags | O_TRUNC, 0);
    case Disposition::kCreateNew:
      *existed = false;
      // O_EXCL makes creation fail with EEXIST when the name is taken, so success proves that the
      // file is new.
      return OpenRetrying(path, flags | O_CREAT | O_EXCL, kMode);
    case Disposition::kOpenAlways:
    case Disposition::kCreateAlways: {
      const int existing_flags =
          disposition == Disposition::kCreateAlways ? flags | O_TRUNC : flags;
      // Whether the file was created is known only when creating it
      // exclusively; a file that appears or vanishes in between makes the
      // loop try again.
      for (int attempt = 0; attempt < 16; ++attempt) {
        int fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, kMode);
        if (fd >= 0) {
          *existed = false;
          return fd;
        }
        // Only EEXIST means that opening the existing file is worth a try; a missing parent
        // directory or a refused permission ends the call here.
        if (errno != EEXIST) return -1;
        fd = OpenRetrying(path, existing_flags, 0);
        // ENOENT means that the name vanished after the exclusive create saw it, so the next round
        // tries to create it again.
        if (fd >= 0 || errno != ENOENT) return fd;
      }
      return -1;
    }
  }
  return -1;
}

}  // namespace

// The old file is closed whether or not the new open succeeds, so a failed call leaves the object
// holding nothing.
void File::DoInitialize(const FilePath& path, uint32_t flags) {
  const std::string native = internal::NativePath(path);
  bool existed = false;
  const int fd = OpenWithDisposition(native.c_str(), AccessFromFlags(flags),
                                     DispositionFromFlags(flags), &existed);
  // Close restores errno, so the error read below is still the one from the open. It also clears
  // the old delete-on-close path, which is why the new one is stored only later.
  Close();
  if (fd < 0) {
    error_details_ = GetLastFileError();
    created_ = false;
    return;
  }

  file_ = fd;
  error_details_ = kFileOk;
  async_ = (flags & kFlagAsync) != 0;
  if (flags & kFlagOpenAlways) {
    created_ = !existed;
  } else {
    // kFlagCreateAlways counts as created even when it emptied a file that was already there.
    created_ = (flags & (kFlagCreate | kFlagCreateAlways)) != 0;
  }
  if (flags & kFlagSequentialScan) {
    // This is only a hint to the kernel; its result does not affect the open.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  }
  if (flags & kFlagDeleteOnClose) delete_on_close_path_ = native;
}

// Does nothing when no file is held, so repeated calls are harmless. errno comes out as it went
// in.
void File::Close() {
  if (!IsValid()) return;
  const int saved_errno = errno;
  if (!delete_on_close_path_.empty()) {
    // Only the file this object opened is removed, not whatever has taken
    // its name since.
    struct stat opened;
    struct stat named;
    // The comparison runs while file_ is still open, because an open file's inode number cannot be
    // given to another file. lstat looks at the name itself: a symbolic link there has its own
    // inode, differs from the opened file and stays.
    if (fstat(file_, &opened) == 0 &&
        lstat(delete_on_close_path_.c_str(), &named) == 0 &&
        opened.st_dev == named.st_dev && opened.st_ino == named.st_ino) {
      unlink(delete_on_close_path_.c_str());
    }
    delete_on_close_path_.clear();
  }
  close(file_);
  file_ = kInvalidPlatformFile;
  errno = saved_errno;
}

// pread takes an explicit offset and leaves the file position alone. Asking for 16 bytes at offset
// 0 of a 6-byte file gets 6, then 0 at the end, and returns 6.
int File::Read(int64_t offset, char* data, int size) {
  if (size < 0 || offset < 0) return -1;
  int total = 0;
  while (total < size) {
    const ssize_t n = pread(file_, data + total, size - total, offset + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already transferred are reported in preference to the error; -1 means that none
      // were.
      return total > 0 ? total : -1;
    }
    if (n == 0) break;  // End of file.
    total += static_cast<int>(n);
  }
  return total;
}

// Like Read, but starts at the file position and advances it by the number of bytes returned.
int File::ReadAtCurrentPos(char* data, int size) {
  if (size < 0) return -1;
  int total = 0;
  while (total < size) {
    const ssize_t n = read(file_, data + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? total : -1;
    }
    if (n == 0) break;
    total += static_cast<int>(n);
  }
  return total;
}

// Counterpart of Read: a short pwrite continues at offset + total, and the file position does not
// move.
int File::Write(int64_t offset, const char* data, int size) {
  if (size < 0 || offset < 0) return -1;
  int total = 0;
  while (total < size) {
    const ssize_t n = pwrite(file_, data + total, size - total, offset + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? total : -1;
    }
    total += static_cast<int>(n);
  }
  return total;
}

int File::WriteAtCurrentPos(const char* data, int size) {
  if (size < 0) return -1;
  int total = 0;
  while (total < size) {
    const ssize_t n = write(file_, data + total, size - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return total > 0 ? total : -1;
    }
    total += static_cast<int>(n);
  }
  return total;
}

int64_t File::Seek(Whence whence, int64_t offset) {
  // whence goes to lseek unconverted, so the enumerators must equal the system's constants.
  static_assert(kFromBegin == SEEK_SET && kFromCurrent == SEEK_CUR &&
                kFromEnd == SEEK_END);
  const off_t position = lseek(file_, static_cast<off_t>(offset), whence);
  return position < 0 ? -1 : static_cast<int64_t>(position);
}

int64_t File::GetLength() {
  struct stat st;
  if (fstat(file_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool File::SetLength(int64_t length) {
  if (length < 0) {
    // No system call runs for a negative length, so errno is set here for callers that ask
    // GetLastFileError.
    errno = EINVAL;
    return false;
  }
  // ftruncate leaves the file position where it was.
  int rv;
  do {
    rv = ftruncate(file_, static_cast<off_t>(length));
  } while (rv != 0 && errno == EINTR);
  return rv == 0;
}

bool File::Flush() {
  int rv;
  do {
    rv = fsync(file_);
  } while (rv != 0 && errno == EINTR);
  return rv == 0;
}

// static
File::Error File::GetLastFileError() {
  return OSErrorToFileError(static_cast<unsigned long>(errno));
}

// static
File::Error File::OSErrorToFileError(unsigned long os_error) {
  // Checked before the cast to int, which could not hold a larger value.
  if (os_error > static_cast<unsigned long>(INT_MAX)) return kFileErrorFailed;
  switch (static_cast<int>(os_error)) {
    case ENOENT:
      return kFileErrorNotFound;
    case EMFILE:
    case ENFILE:
      return kFileErrorTooManyOpened;
    case EACCES:
    case EPERM:
    case EROFS:
      return kFileErrorAccessDenied;
    case ENOMEM:
      return kFileErrorNoMemory;
    case EIO:
    case ENXIO:
    case ENODEV:
    case EUCLEAN:
      return kFileErrorIO;
    case EBUSY:
    case ETXTBSY:
      return kFileErrorInUse;
    case ENOSPC:
    case EDQUOT:
      return kFileErrorNoSpace;
    case EEXIST:
      return kFileErrorExists;
    case ENOTDIR:
      return kFileErrorNotADirectory;
    // Codes without a case, 0 among them, become the general failure.
    default:
      return kFileErrorFailed;
  }
}

}  // namespace lumo
