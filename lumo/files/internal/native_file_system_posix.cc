#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "absl/time/time.h"
#include "lumo/files/internal/native_file_system.h"
#include "lumo/files/scoped_handle.h"

namespace lumo {
namespace internal {

namespace {

// Runs a system call again while it is interrupted by a signal.
template <typename F>
auto RetryOnEintr(F call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

// Restores errno when it goes out of scope, for clean-up steps that must not
// hide the error that made them necessary.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }

 private:
  int saved_;
};

absl::Time TimeFromStatx(const struct statx_timestamp& stamp) {
  return absl::FromUnixSeconds(stamp.tv_sec) + absl::Nanoseconds(stamp.tv_nsec);
}

void FillInfo(const struct statx& st, File::Info* info) {
  info->size = static_cast<int64_t>(st.stx_size);
  info->is_directory = S_ISDIR(st.stx_mode);
  info->last_modified = TimeFromStatx(st.stx_mtime);
  info->last_accessed = TimeFromStatx(st.stx_atime);
  // Not every file system records a birth time; the status change time is
  // the nearest thing it keeps.
  info->creation_time = (st.stx_mask & STATX_BTIME) != 0
                            ? TimeFromStatx(st.stx_btime)
                            : TimeFromStatx(st.stx_ctime);
}

bool Statx(int dir_fd, const char* path, int flags, struct statx* st) {
  return RetryOnEintr([&] {
           return statx(dir_fd, path, flags | AT_STATX_SYNC_AS_STAT,
                        STATX_BASIC_STATS | STATX_BTIME, st);
         }) == 0;
}

// The attribute bits of an entry from its own status (not following a link)
// and, for a link, whether its target is a directory.
uint32_t AttributesFromStat(const struct stat& own, bool target_is_directory) {
  uint32_t attributes = 0;
  if (S_ISLNK(own.st_mode)) {
    attributes |= kFileAttributeReparsePoint;
    if (target_is_directory) attributes |= kFileAttributeDirectory;
  } else {
    if (S_ISDIR(own.st_mode)) attributes |= kFileAttributeDirectory;
    if ((own.st_mode & S_IWUSR) == 0) attributes |= kFileAttributeReadOnly;
  }
  return attributes == 0 ? kFileAttributeNormal : attributes;
}

// Writes all of `size` bytes of `data`.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = RetryOnEintr([&] { return write(fd, data, size); });
    if (written < 0) return false;
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

// Copies everything from `in` (at its position) to `out`. The kernel copies
// within the file system where it can; plain reads and writes do the rest.
bool CopyData(int in, int out) {
  bool kernel_copy = true;
  while (kernel_copy) {
    const ssize_t copied = RetryOnEintr([&] {
      return copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    });
    if (copied > 0) continue;
    if (copied == 0) return true;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL &&
        errno != EOPNOTSUPP && errno != EPERM) {
      return false;
    }
    kernel_copy = false;
  }
  std::vector<char> buffer(size_t{1} << 16);
  while (true) {
    const ssize_t n =
        RetryOnEintr([&] { return read(in, buffer.data(), buffer.size()); });
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

// Copies the data, permission bits and times of `in` to the new file `out`
// and closes `out`. The copy is always writable by its owner, even when the
// source is read-only; it is set on the descriptor, so nothing that takes
// the copy's name meanwhile is changed.
bool FillCopy(int in, const struct stat& source, win::ScopedHandle out) {
  if (!CopyData(in, out.Get())) return false;
  const mode_t mode = (source.st_mode & 07777 & ~(S_ISUID | S_ISGID)) | S_IWUSR;
  if (fchmod(out.Get(), mode) != 0) return false;
  const struct timespec times[2] = {source.st_atim, source.st_mtim};
  if (futimens(out.Get(), times) != 0) return false;
  // A failing close can be the first report of a failed write.
  return close(out.Take()) == 0;
}

// Checks that `in`, opened without blocking, is a regular file, describes
// it in `*source` and makes its reads blocking again. A directory fails
// with EISDIR, anything else that is not a regular file with EINVAL.
bool OpenedRegularFile(int in, struct stat* source) {
  if (fstat(in, source) != 0) return false;
  if (!S_ISREG(source->st_mode)) {
    errno = S_ISDIR(source->st_mode) ? EISDIR : EINVAL;
    return false;
  }
  const int status = fcntl(in, F_GETFL);
  return status >= 0 && fcntl(in, F_SETFL, status & ~O_NONBLOCK) == 0;
}

// Moves a regular file to another file system by copying it and removing
// the source. Anything else cannot move there (EXDEV).
bool MoveAcrossDevices(const FilePath& from, const FilePath& to, bool replace) {
  struct stat st;
  if (lstat(NativePath(from).c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) {
    errno = EXDEV;
    return false;
  }
  if (!CopyFileContents(from, to, /*fail_if_exists=*/!replace)) return false;
  // The copy stays when the source cannot be removed: then both exist and
  // nothing is lost, and the failure is reported.
  return unlink(NativePath(from).c_str()) == 0;
}

}  // namespace

std::string NativePath(const FilePath& path) {
  std::string native = path.StripTrailingSeparators().value();
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

uint32_t GetFileAttributes(const FilePath& path) {
  const std::string native = NativePath(path);
  struct stat own;
  if (lstat(native.c_str(), &own) != 0) return kInvalidFileAttributes;
  bool target_is_directory = false;
  if (S_ISLNK(own.st_mode)) {
    ErrnoKeeper keep;  // A dangling link still exists.
    struct stat target;
    target_is_directory =
        stat(native.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  }
  return AttributesFromStat(own, target_is_directory);
}

bool MakeDirectory(const FilePath& path, bool private_mode) {
  return mkdir(NativePath(path).c_str(), private_mode ? 0700 : 0777) == 0;
}

bool RemoveDirectory(const FilePath& path) {
  return rmdir(NativePath(path).c_str()) == 0;
}

bool CopyFileContents(const FilePath& from, const FilePath& to,
                      bool fail_if_exists) {
  // Non-blocking, so that opening a FIFO cannot hang; only regular files are
  // copied (a device such as /dev/zero would never end).
  win::ScopedHandle in(RetryOnEintr([&] {
    return open(NativePath(from).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  }));
  if (!in.IsValid()) return false;
  struct stat source;
  if (!OpenedRegularFile(in.Get(), &source)) return false;

  const std::string target = NativePath(to);
  if (fail_if_exists) {
    win::ScopedHandle out(RetryOnEintr([&] {
      return open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                  0600);
    }));
    if (!out.IsValid()) return false;
    if (FillCopy(in.Get(), source, std::move(out))) return true;
    ErrnoKeeper keep;
    unlink(target.c_str());  // The file was created by this call.
    return false;
  }

  // The copy is written beside the target and renamed over it, so the
  // target is either the old file or the whole copy, never a part.
  const FilePath target_path(target);
  std::string temp = NativePath(target_path.DirName()) + "/.lumo-copy-XXXXXX";
  win::ScopedHandle out(
      RetryOnEintr([&] { return mkostemp(temp.data(), O_CLOEXEC); }));
  if (!out.IsValid()) return false;
  if (FillCopy(in.Get(), source, std::move(out)) &&
      rename(temp.c_str(), target.c_str()) == 0) {
    return true;
  }
  ErrnoKeeper keep;
  unlink(temp.c_str());
  return false;
}

bool MovePathReplacing(const FilePath& from, const FilePath& to) {
  if (rename(NativePath(from).c_str(), NativePath(to).c_str()) == 0) {
    return true;
  }
  if (errno != EXDEV) return false;
  return MoveAcrossDevices(from, to, /*replace=*/true);
}

bool MovePathNoReplace(const FilePath& from, const FilePath& to) {
  const std::string source = NativePath(from);
  const std::string target = NativePath(to);
  if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(),
                RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno == EXDEV) return MoveAcrossDevices(from, to, /*replace=*/false);
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without the no-replace rename: check, then rename.
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return rename(source.c_str(), target.c_str()) == 0;
}

bool ReplaceExistingFile(const FilePath& replaced,
                         const FilePath& replacement) {
  struct stat st;
  if (lstat(NativePath(replaced).c_str(), &st) != 0) return false;
  if (rename(NativePath(replacement).c_str(), NativePath(replaced).c_str()) ==
      0) {
    return true;
  }
  if (errno != EXDEV) return false;
  return MoveAcrossDevices(replacement, replaced, /*replace=*/true);
}

bool CanAddFile(const FilePath& path) {
  const std::string native = NativePath(path);
  struct stat st;
  if (stat(native.c_str(), &st) != 0) return false;
  // Adding an entry to a directory takes write and search permission.
  const int mode = S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK;
  return faccessat(AT_FDCWD, native.c_str(), mode, AT_EACCESS) == 0;
}

bool StatPath(const FilePath& path, File::Info* info) {
  const std::string native = NativePath(path);
  struct statx st;
  if (!Statx(AT_FDCWD, native.c_str(), 0, &st)) {
    if (errno != ENOENT) return false;
    // A dangling link describes itself.
    ErrnoKeeper keep;
    if (!Statx(AT_FDCWD, native.c_str(), AT_SYMLINK_NOFOLLOW, &st) ||
        !S_ISLNK(st.stx_mode)) {
      return false;
    }
  }
  FillInfo(st, info);
  return true;
}

bool StatDescriptor(PlatformFile fd, File::Info* info) {
  struct statx st;
  if (!Statx(fd, "", AT_EMPTY_PATH, &st)) return false;
  FillInfo(st, info);
  return true;
}

std::string TemporaryDirectory() {
  const char* dir = secure_getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

std::string UserHomeDirectory() {
  const char* home = secure_getenv("HOME");
  if (home != nullptr && home[0] != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) !=
          0 ||
      found == nullptr || found->pw_dir == nullptr) {
    return std::string();
  }
  return found->pw_dir;
}

FilePath FileSystemRoot() { return FilePath("/"); }

FilePath ResolvedPath(const FilePath& path) {
  char buffer[PATH_MAX];
  if (realpath(NativePath(path).c_str(), buffer) == nullptr) return FilePath();
  if (strlen(buffer) >= kMaxPathLength) {
    errno = ENAMETOOLONG;
    return FilePath();
  }
  return FilePath(buffer);
}

bool CurrentDirectory(std::string* directory) {
  char buffer[kMaxPathLength];
  if (getcwd(buffer, sizeof(buffer)) == nullptr) return false;
  directory->assign(buffer);
  return !directory->empty();
}

bool ChangeDirectory(const FilePath& path) {
  return chdir(NativePath(path).c_str()) == 0;
}

bool CreatePrivateFile(const FilePath& path) {
  win::ScopedHandle file(RetryOnEintr([&] {
    return open(NativePath(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                0600);
  }));
  return file.IsValid();
}

FilePath LongPathForm(const FilePath& path) { return path; }

bool RemoveAtReboot(const FilePath& path) {
  // Nothing here removes files when the system starts.
  errno = ENOTSUP;
  return false;
}

DirectoryHandle DirectoryHandle::Open(const FilePath& path, bool follow_link) {
  std::string native = NativePath(path);
  // Appended, not assigned: GCC 12 at -O2 warns falsely (-Wrestrict) of an
  // overlapping copy when a short literal is assigned to a string.
  if (native.empty()) native.push_back('.');
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  if (!follow_link) flags |= O_NOFOLLOW;
  return DirectoryHandle(
      RetryOnEintr([&] { return open(native.c_str(), flags); }));
}

DirectoryHandle DirectoryHandle::OpenChild(const std::string& name) const {
  return DirectoryHandle(RetryOnEintr([&] {
    return openat(handle_.Get(), name.c_str(),
                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }));
}

bool DirectoryHandle::ReadEntries(
    std::vector<FileEnumerator::FileInfo>* entries) const {
  entries->clear();
  // The stream gets a descriptor of its own to close; both share the
  // reading position, so it starts from the beginning.
  const int fd = fcntl(handle_.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    ErrnoKeeper keep;
    close(fd);
    return false;
  }
  rewinddir(dir);

  while (true) {
    errno = 0;
    const struct dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    const char* name = entry->d_name;
    struct stat own;
    // An entry removed since the directory was read is simply not listed.
    if (fstatat(fd, name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    bool target_is_directory = false;
    if (S_ISLNK(own.st_mode)) {
      struct stat target;
      target_is_directory =
          fstatat(fd, name, &target, 0) == 0 && S_ISDIR(target.st_mode);
    }
    entries->emplace_back(name, AttributesFromStat(own, target_is_directory),
                          static_cast<int64_t>(own.st_size),
                          absl::TimeFromTimespec(own.st_mtim));
  }
  const int read_error = errno;
  closedir(dir);
  if (read_error != 0) {
    entries->clear();
    errno = read_error;
    return false;
  }
  SortEntriesByName(entries);
  return true;
}

uint32_t DirectoryHandle::ChildAttributes(const std::string& name) const {
  struct stat own;
  if (fstatat(handle_.Get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
    return kInvalidFileAttributes;
  }
  bool target_is_directory = false;
  if (S_ISLNK(own.st_mode)) {
    ErrnoKeeper keep;  // A dangling link still exists.
    struct stat target;
    target_is_directory =
        fstatat(handle_.Get(), name.c_str(), &target, 0) == 0 &&
        S_ISDIR(target.st_mode);
  }
  return AttributesFromStat(own, target_is_directory);
}

bool DirectoryHandle::RemoveChild(const std::string& name) const {
  return unlinkat(handle_.Get(), name.c_str(), 0) == 0;
}

bool DirectoryHandle::RemoveChildDirectory(const std::string& name) const {
  return unlinkat(handle_.Get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool DirectoryHandle::MakeWritable() const {
  struct stat st;
  if (fstat(handle_.Get(), &st) != 0) return false;
  if ((st.st_mode & S_IWUSR) != 0) return true;
  return fchmod(handle_.Get(), (st.st_mode & 07777) | S_IWUSR) == 0;
}

bool DirectoryHandle::MakeChildDirectory(const std::string& name) const {
  return mkdirat(handle_.Get(), name.c_str(), 0777) == 0;
}

bool DirectoryHandle::RenameChild(const std::string& from,
                                  const std::string& to) const {
  return renameat(handle_.Get(), from.c_str(), handle_.Get(), to.c_str()) == 0;
}

bool DirectoryHandle::CopyChildFileTo(const std::string& name,
                                      const DirectoryHandle& target,
                                      const std::string& target_name) const {
  win::ScopedHandle in(RetryOnEintr([&] {
    return openat(handle_.Get(), name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }));
  if (!in.IsValid()) return false;
  struct stat source;
  if (!OpenedRegularFile(in.Get(), &source)) return false;
  win::ScopedHandle out(RetryOnEintr([&] {
    return openat(target.handle_.Get(), target_name.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }));
  if (!out.IsValid()) return false;
  if (FillCopy(in.Get(), source, std::move(out))) return true;
  ErrnoKeeper keep;
  unlinkat(target.handle_.Get(), target_name.c_str(), 0);
  return false;
}

bool DirectoryHandle::CopyChildLinkTo(const std::string& name,
                                      const DirectoryHandle& target,
                                      const std::string& target_name) const {
  // The link text may be as long as a path; the buffer grows until it is
  // not filled.
  std::vector<char> text(256);
  while (true) {
    const ssize_t length =
        readlinkat(handle_.Get(), name.c_str(), text.data(), text.size());
    if (length < 0) return false;
    if (static_cast<size_t>(length) < text.size()) {
      text.resize(static_cast<size_t>(length));
      break;
    }
    text.resize(text.size() * 2);
  }
  text.push_back('\0');
  return symlinkat(text.data(), target.handle_.Get(), target_name.c_str()) == 0;
}

int LastSystemError() { return errno; }

void SetLastSystemError(int error) { errno = error; }

bool IsNotFoundError(int error) { return error == ENOENT || error == ENOTDIR; }

bool IsExistsError(int error) { return error == EEXIST; }

bool IsLinkRefusedError(int error) {
  return error == ELOOP || error == ENOTDIR;
}

}  // namespace internal
}  // namespace lumo
