#include "lumo/files/file.h"

#include <utility>

#include "lumo/files/internal/native_file_system.h"

namespace lumo {

namespace {

// Microseconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kFileTimeToUnixEpochMicroseconds = 11644473600000000;

// The disposition bits; an open needs one of them.
constexpr uint32_t kDispositionFlags =
    File::kFlagOpen | File::kFlagCreate | File::kFlagOpenAlways |
    File::kFlagCreateAlways | File::kFlagOpenTruncated;

}  // namespace

int64_t FileTimeToMicroseconds(const FILETIME& file_time) {
  const uint64_t intervals =
      (static_cast<uint64_t>(file_time.dwHighDateTime) << 32) |
      file_time.dwLowDateTime;
  return static_cast<int64_t>(intervals / 10);
}

absl::Time FromFileTime(FILETIME file_time) {
  const int64_t microseconds = FileTimeToMicroseconds(file_time);
  if (microseconds == 0) return absl::UnixEpoch();
  // Times before 1970 come out before the epoch rather than being read as
  // an offset from it.
  return absl::UnixEpoch() +
         absl::Microseconds(microseconds - kFileTimeToUnixEpochMicroseconds);
}

File::File() = default;

File::File(const FilePath& path, uint32_t flags) : error_details_(kFileOk) {
  Initialize(path, flags);
}

File::File(win::ScopedHandle handle)
    : file_(handle.Take()), error_details_(kFileOk) {}

File::File(PlatformFile handle)
    : file_(IsValidPlatformFile(handle) ? handle : kInvalidPlatformFile),
      error_details_(kFileOk) {}

File::File(File&& other) noexcept
    : file_(std::exchange(other.file_, kInvalidPlatformFile)),
      error_details_(other.error_details_),
      created_(other.created_),
      async_(other.async_),
      delete_on_close_path_(std::move(other.delete_on_close_path_)) {
  other.delete_on_close_path_.clear();
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = std::exchange(other.file_, kInvalidPlatformFile);
    error_details_ = other.error_details_;
    created_ = other.created_;
    async_ = other.async_;
    delete_on_close_path_ = std::move(other.delete_on_close_path_);
    other.delete_on_close_path_.clear();
  }
  return *this;
}

File::~File() { Close(); }

void File::Initialize(const FilePath& path, uint32_t flags) {
  // A ".." component could climb out of the directory the caller meant, so
  // such paths never reach the system.
  if (path.ReferencesParent()) {
    Close();
    internal::SetLastSystemError(internal::kErrorAccessDenied);
    error_details_ = kFileErrorAccessDenied;
    return;
  }
  if ((flags & kDispositionFlags) == 0) {
    Close();
    internal::SetLastSystemError(internal::kErrorInvalidArgument);
    error_details_ = kFileErrorFailed;
    return;
  }
  DoInitialize(path, flags);
}

bool File::GetInfo(Info* info) {
  Info filled;
  if (!internal::StatDescriptor(file_, &filled)) return false;
  filled.is_symbolic_link = false;
  *info = filled;
  return true;
}

PlatformFile File::TakePlatformFile() {
  // Whoever takes the handle takes the decision about the name too.
  delete_on_close_path_.clear();
  return std::exchange(file_, kInvalidPlatformFile);
}

}  // namespace lumo
