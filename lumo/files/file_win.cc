/*
 * Opens a Windows file from a set of flag bits, then reads, writes, seeks and resizes it through
 * the one handle in file_. Small helpers turn the flags into CreateFileW arguments, and
 * DoInitialize stores the handle, the outcome and async_. Reads and writes end in TransferOnce,
 * with async_ deciding who advances the file position: the system for a plain handle, the methods
 * here for an overlapped one. Their failures come back as -1, while DoInitialize records a
 * translated system error.
 */
#include <utility>

#include "lumo/base/internal/windows_include.h"
#include "lumo/files/file.h"
#include "lumo/files/internal/native_file_system.h"

namespace lumo {

namespace {

// With no disposition bit set the file must already exist. kFlagCreate with kFlagOpenAlways gives
// OPEN_ALWAYS, so an existing file is opened where CREATE_NEW alone would fail.
DWORD DispositionFromFlags(uint32_t flags) {
  // A later bit replaces an earlier one; truncation replaces them all.
  DWORD disposition = OPEN_EXISTING;
  if (flags & File::kFlagOpen) disposition = OPEN_EXISTING;
  if (flags & File::kFlagCreate) disposition = CREATE_NEW;
  if (flags & File::kFlagOpenAlways) disposition = OPEN_ALWAYS;
  if (flags & File::kFlagCreateAlways) disposition = CREATE_ALWAYS;
  if (flags & File::kFlagOpenTruncated) disposition = TRUNCATE_EXISTING;
  return disposition;
}

DWORD AccessFromFlags(uint32_t flags) {
  DWORD access = 0;
  if (flags & File::kFlagWrite) access = GENERIC_WRITE;
  // Append-only access replaces the plain write right.
  if (flags & File::kFlagAppend) access = FILE_APPEND_DATA;
  if (flags & File::kFlagRead) access |= GENERIC_READ;
  if (flags & File::kFlagWriteAttributes) access |= FILE_WRITE_ATTRIBUTES;
  if (flags & File::kFlagExecute) access |= GENERIC_EXECUTE;
  if (flags & File::kFlagCanDeleteOnClose) access |= DELETE;
  return access;
}

// The two exclusive flags work in reverse, taking a right away: flags of 0 share reading and
// writing. Deletion is shared only on request; without it others cannot delete or rename the file
// while it is open.
DWORD SharingFromFlags(uint32_t flags) {
  DWORD sharing = 0;
  if ((flags & File::kFlagExclusiveRead) == 0) sharing |= FILE_SHARE_READ;
  if ((flags & File::kFlagExclusiveWrite) == 0) sharing |= FILE_SHARE_WRITE;
  if (flags & File::kFlagShareDelete) sharing |= FILE_SHARE_DELETE;
  return sharing;
}

DWORD AttributesFromFlags(uint32_t flags) {
  DWORD attributes = 0;
  // DoInitialize copies the same bit into async_. The two must agree, because TransferOnce waits
  // for a pending operation only when told the handle is overlapped.
  if (flags & File::kFlagAsync) attributes |= FILE_FLAG_OVERLAPPED;
  if (flags & File::kFlagTemporary) attributes |= FILE_ATTRIBUTE_TEMPORARY;
  if (flags & File::kFlagHidden) attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (flags & File::kFlagDeleteOnClose) {
    attributes |= FILE_FLAG_DELETE_ON_CLOSE;
  }
  // Windows needs this flag to open a directory.
  if (flags & File::kFlagBackupSemantics) {
    attributes |= FILE_FLAG_BACKUP_SEMANTICS;
  }
  if (flags & File::kFlagSequentialScan) {
    attributes |= FILE_FLAG_SEQUENTIAL_SCAN;
  }
  return attributes;
}

// The file's position, or -1.
int64_t CurrentPosition(HANDLE file) {
  LARGE_INTEGER zero{};
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(file, zero, &position, FILE_CURRENT)) return -1;
  return position.QuadPart;
}

bool MoveTo(HANDLE file, int64_t position) {
  LARGE_INTEGER distance{};
  distance.QuadPart = position;
  return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != 0;
}

// One ReadFile or WriteFile of `size` bytes, at `offset` when it is not
// negative. An overlapped handle waits for its operation to finish. Returns
// the bytes moved, 0 at the end of the file, -1 on failure.
int TransferOnce(HANDLE file, bool async, bool write, int64_t offset,
                 char* data, int size) {
  OVERLAPPED overlapped{};
  OVERLAPPED* place = nullptr;
  if (offset >= 0) {
    // The offset travels as two 32-bit halves: 0x100000010 becomes Offset 0x10 and OffsetHigh 1.
    overlapped.Offset = static_cast<DWORD>(offset & 0xFFFFFFFF);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    place = &overlapped;
  }
  DWORD moved = 0;
  const DWORD length = static_cast<DWORD>(size);
  BOOL ok = write ? WriteFile(file, data, length, &moved, place)
                  : ReadFile(file, data, length, &moved, place);
  // While the operation is pending the system still uses `overlapped`, which lives on this stack
  // frame, and `data`, so the function must not return before the wait ends.
  if (!ok && async && place != nullptr && GetLastError() == ERROR_IO_PENDING) {
    ok = GetOverlappedResult(file, place, &moved, TRUE);
  }
  // A positioned read that starts at or past the end fails with ERROR_HANDLE_EOF, while one
  // without an offset succeeds with 0 bytes; both come out as 0.
  if (!ok) return (!write && GetLastError() == ERROR_HANDLE_EOF) ? 0 : -1;
  return static_cast<int>(moved);
}

}  // namespace

void File::DoInitialize(const FilePath& path, uint32_t flags) {
  const std::wstring wide = internal::WidePath(path);
  // Closed before the open, so that a failed open leaves file_ invalid and the old handle's
  // sharing mode cannot block reopening the same path.
  Close();
  HANDLE handle = CreateFileW(
      wide.c_str(), AccessFromFlags(flags), SharingFromFlags(flags), nullptr,
      DispositionFromFlags(flags), AttributesFromFlags(flags), nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error_details_ = GetLastFileError();
    created_ = false;
    return;
  }
  // A successful CreateFileW still sets the last error, to ERROR_ALREADY_EXISTS when OPEN_ALWAYS
  // found a file. It is read at once, before another call can replace it.
  const DWORD open_error = GetLastError();
  file_ = handle;
  error_details_ = kFileOk;
  async_ = (flags & kFlagAsync) != 0;
  if (flags & kFlagOpenAlways) {
    created_ = open_error != ERROR_ALREADY_EXISTS;
  } else {
    created_ = (flags & (kFlagCreate | kFlagCreateAlways)) != 0;
  }
}

void File::Close() {
  // Closed by its owner, which keeps the caller's last error.
  win::ScopedHandle closing(std::exchange(file_, kInvalidPlatformFile));
}

// A positioned read or write passes its offset to the system, which on a
// handle without overlapped IO moves the file position as well; the
// position is put back, so that positioned IO never disturbs the sequential
// one. An overlapped handle has no position: its sequential IO goes to a
// position kept by the system's pointer and advanced here.

int File::Read(int64_t offset, char* data, int size) {
  if (size < 0 || offset < 0) return -1;
  const int64_t position = async_ ? 0 : CurrentPosition(file_);
  if (position < 0) return -1;
  const int result = TransferOnce(file_, async_, false, offset, data, size);
  if (!async_ && !MoveTo(file_, position)) return -1;
  return result;
}

int File::ReadAtCurrentPos(char* data, int size) {
  if (size < 0) return -1;
  // Offset -1 makes TransferOnce pass no OVERLAPPED, so the system reads at its own position and
  // advances it.
  if (!async_) return TransferOnce(file_, false, false, -1, data, size);
  const int64_t position = CurrentPosition(file_);
  if (position < 0) return -1;
  const int result = TransferOnce(file_, true, false, position, data, size);
  // Reading 40 bytes at position 100 moves the position to 140; at the end of the file or on
  // failure it stays.
  if (result > 0 && !MoveTo(file_, position + result)) return -1;
  return result;
}

int File::Write(int64_t offset, const char* data, int size) {
  if (size < 0 || offset < 0) return -1;
  const int64_t position = async_ ? 0 : CurrentPosition(file_);
  if (position < 0) return -1;
  const int result =
      TransferOnce(file_, async_, true, offset, const_cast<char*>(data), size);
  if (!async_ && !MoveTo(file_, position)) return -1;
  return result;
}

int File::WriteAtCurrentPos(const char* data, int size) {
  if (size < 0) return -1;
  if (!async_) {
    return TransferOnce(file_, false, true, -1, const_cast<char*>(data), size);
  }
  const int64_t position = CurrentPosition(file_);
  if (position < 0) return -1;
  const int result =
      TransferOnce(file_, true, true, position, const_cast<char*>(data), size);
  if (result > 0 && !MoveTo(file_, position + result)) return -1;
  return result;
}

int64_t File::Seek(Whence whence, int64_t offset) {
  // Seek casts `whence` straight to the system's move method, so the values must match.
  static_assert(kFromBegin == FILE_BEGIN && kFromCurrent == FILE_CURRENT &&
                kFromEnd == FILE_END);
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  LARGE_INTEGER position{};
  if (!SetFilePointerEx(file_, distance, &position,
                        static_cast<DWORD>(whence))) {
    return -1;
  }
  return position.QuadPart;
}

int64_t File::GetLength() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file_, &size)) return -1;
  return size.QuadPart;
}

// SetEndOfFile cuts or extends the file at its current position, hence the move there and back.
// Cutting to 100 bytes from position 500 leaves the position at 500, past the new end.
bool File::SetLength(int64_t length) {
  if (length < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  const int64_t position = CurrentPosition(file_);
  if (position < 0) return false;
  if (!MoveTo(file_, length) || !SetEndOfFile(file_)) return false;
  return MoveTo(file_, position);
}

bool File::Flush() { return FlushFileBuffers(file_) != 0; }

// static
File::Error File::GetLastFileError() {
  return OSErrorToFileError(static_cast<unsigned long>(GetLastError()));
}

// static
File::Error File::OSErrorToFileError(unsigned long os_error) {
  switch (os_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return kFileErrorNotFound;
    case ERROR_TOO_MANY_OPEN_FILES:
      return kFileErrorTooManyOpened;
    case ERROR_ACCESS_DENIED:
      return kFileErrorAccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return kFileErrorNoMemory;
    case ERROR_NOT_READY:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_IO_DEVICE:
    case ERROR_FILE_CORRUPT:
    case ERROR_DISK_CORRUPT:
      return kFileErrorIO;
    case ERROR_SHARING_VIOLATION:
      return kFileErrorInUse;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL:
    case 314:  // ERROR_DISK_RESOURCES_EXHAUSTED, missing from some headers.
      return kFileErrorNoSpace;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return kFileErrorExists;
    // Windows reports this when a file is cut, as by SetLength, while a mapping of it is open.
    case ERROR_USER_MAPPED_FILE:
      return kFileErrorInvalidOperation;
    default:
      return kFileErrorFailed;
  }
}

}  // namespace lumo
