#ifndef LUMO_FILES_FILE_H_
#define LUMO_FILES_FILE_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/files/file_path.h"
#include "lumo/files/platform_file.h"
#include "lumo/files/scoped_handle.h"

namespace lumo {

// A point in time as the Windows file system records it: the count of
// 100-nanosecond intervals since 1601-01-01 UTC, split into two halves.
struct FILETIME {
  uint32_t dwLowDateTime = 0;
  uint32_t dwHighDateTime = 0;
};

// The file time in microseconds since 1601 (the 100-ns count divided by 10).
LUMO_EXPORT int64_t FileTimeToMicroseconds(const FILETIME& file_time);

// The file time as an absl::Time. A zero file time, which file systems use
// for "not recorded", gives the Unix epoch.
LUMO_EXPORT absl::Time FromFileTime(FILETIME file_time);

// Owns one open file and reads, writes, seeks and resizes it. Opening is
// controlled by a set of flags (below); failures are reported as File::Error
// values and leave the thread's last system error (errno, or GetLastError on
// Windows) for the caller.
// Movable, not copyable; destruction closes the file. One thread at a time.
class LUMO_EXPORT File {
 public:
  // Open flags. Exactly one disposition is used: among kFlagOpen,
  // kFlagCreate, kFlagOpenAlways and kFlagCreateAlways the last one set wins,
  // and kFlagOpenTruncated overrides them all.
  // The comments say what a flag does on POSIX systems; on Windows each
  // maps onto CreateFileW's disposition, access, sharing or attributes.
  enum Flags : uint32_t {
    kFlagOpen = 0x1,                 // Open an existing file.
    kFlagCreate = 0x2,               // Create a new file; fail if it exists.
    kFlagOpenAlways = 0x4,           // Open, creating the file if missing.
    kFlagCreateAlways = 0x8,         // Create, replacing an existing file.
    kFlagOpenTruncated = 0x10,       // Open an existing file and empty it.
    kFlagRead = 0x20,                // Read access.
    kFlagWrite = 0x40,               // Write access.
    kFlagAppend = 0x80,              // Every write goes to the end of the file.
    kFlagExclusiveRead = 0x100,      // Sharing: no equivalent on POSIX
    kFlagExclusiveWrite = 0x200,     // systems, accepted and ignored there.
    kFlagAsync = 0x400,              // Recorded in async(); IO stays blocking
                                     // (overlapped IO that File waits for on
                                     // Windows).
    kFlagTemporary = 0x800,          // Hint only.
    kFlagHidden = 0x1000,            // The hidden attribute; POSIX: ignored.
    kFlagDeleteOnClose = 0x2000,     // The file is removed when it is closed.
    kFlagWriteAttributes = 0x4000,   // Implied by owning the file on POSIX.
    kFlagShareDelete = 0x8000,       // Always the case on POSIX systems.
    kFlagBackupSemantics = 0x20000,  // Needed for directories on Windows.
    kFlagExecute = 0x40000,          // No equivalent on POSIX; ignored.
    kFlagSequentialScan = 0x80000,   // Read-ahead advice.
    kFlagCanDeleteOnClose = 0x100000,  // Always the case on POSIX systems.
  };

  enum Error {
    kFileOk = 0,
    kFileErrorFailed = -1,             // Any other failure.
    kFileErrorInUse = -2,              // The file is busy.
    kFileErrorExists = -3,             // The file exists already.
    kFileErrorNotFound = -4,           // File or path not found.
    kFileErrorAccessDenied = -5,       // Permission denied.
    kFileErrorTooManyOpened = -6,      // Too many open files.
    kFileErrorNoMemory = -7,           // Out of memory.
    kFileErrorNoSpace = -8,            // The disk is full.
    kFileErrorNotADirectory = -9,      // A path that should be a directory.
    kFileErrorInvalidOperation = -10,  // Not possible on a mapped file.
    kFileErrorIO = -16,                // Device or media error.
  };

  enum Whence {
    kFromBegin = 0,
    kFromCurrent = 1,
    kFromEnd = 2,
  };

  // Metadata of a file or directory.
  struct LUMO_EXPORT Info {
    int64_t size = 0;
    bool is_directory = false;
    // Never set by File::GetInfo, which describes the opened target.
    bool is_symbolic_link = false;
    absl::Time last_modified;
    absl::Time last_accessed;
    // The birth time where the file system records it, otherwise the time
    // of the last status change.
    absl::Time creation_time;
  };

  // No file; error_details() is kFileErrorFailed.
  File();
  // Opens `path` with `flags`; see Initialize.
  File(const FilePath& path, uint32_t flags);
  // Adopt an open handle.
  explicit File(win::ScopedHandle handle);
  explicit File(PlatformFile handle);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Opens `path`, closing any file held before. A path that references a
  // parent directory is refused with kFileErrorAccessDenied, and flags
  // without a disposition with kFileErrorFailed (errno EINVAL); neither
  // reaches the system. On failure no file is held and error_details() says
  // why.
  void Initialize(const FilePath& path, uint32_t flags);

  bool IsValid() const { return IsValidPlatformFile(file_); }
  // Whether the last successful open created the file.
  bool created() const { return created_; }
  bool async() const { return async_; }
  Error error_details() const { return error_details_; }

  PlatformFile GetPlatformFile() const { return file_; }
  // Gives the handle away; this object holds no file afterwards.
  PlatformFile TakePlatformFile();
  void Close();

  // Reads up to `size` bytes at `offset` without moving the file position
  // (on Windows the position is put back after the read).
  // Returns the bytes read (fewer only at the end of the file), 0 at or past
  // the end, -1 on failure or for a negative size.
  int Read(int64_t offset, char* data, int size);
  // The same at the current position, which advances.
  int ReadAtCurrentPos(char* data, int size);
  // Writes `size` bytes at `offset` (or at the current position, which
  // advances). Returns the bytes written or -1.
  int Write(int64_t offset, const char* data, int size);
  int WriteAtCurrentPos(const char* data, int size);

  // Returns the new position, or -1.
  int64_t Seek(Whence whence, int64_t offset);
  // Returns the size in bytes, or -1.
  int64_t GetLength();
  // Cuts or extends the file to `length` bytes; the position is unchanged.
  bool SetLength(int64_t length);
  // Writes buffered data through to the device.
  bool Flush();
  // Fills `info` on success; leaves it unchanged on failure.
  bool GetInfo(Info* info);

  // The translation of the calling thread's last system error.
  static Error GetLastFileError();
  // Translates one system error code (an errno value, or a Windows error
  // code on Windows).
  static Error OSErrorToFileError(unsigned long os_error);

 private:
  // The system part of Initialize, after the portable checks.
  void DoInitialize(const FilePath& path, uint32_t flags);

  PlatformFile file_ = kInvalidPlatformFile;
  Error error_details_ = kFileErrorFailed;
  bool created_ = false;
  bool async_ = false;
  // The name to remove when a kFlagDeleteOnClose file is closed.
  std::string delete_on_close_path_;
};

}  // namespace lumo

#endif  // LUMO_FILES_FILE_H_
