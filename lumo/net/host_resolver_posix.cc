#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "lumo/net/host_resolver_internal.h"

namespace lumo::internal {

namespace {

constexpr char kHostsPath[] = "/etc/hosts";
constexpr char kNsswitchPath[] = "/etc/nsswitch.conf";

// What identifies one version of a file: a replaced or rewritten file
// differs in one of these. A missing file has all zeros.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {0, 0};

  static FileStamp Of(const char* path) {
    FileStamp stamp;
    struct stat info;
    if (stat(path, &info) == 0) {
      stamp.device = info.st_dev;
      stamp.inode = info.st_ino;
      stamp.size = info.st_size;
      stamp.modified = info.st_mtim;
    }
    return stamp;
  }
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode &&
           size == other.size && modified.tv_sec == other.modified.tv_sec &&
           modified.tv_nsec == other.modified.tv_nsec;
  }
};

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

absl::string_view StripComment(absl::string_view line) {
  return line.substr(0, line.find('#'));
}

// Whether the "hosts:" line names the hosts file ("files") as its first
// source. Without the file (or the line) the C library asks DNS first.
bool FilesComeFirst(const std::string& nsswitch) {
  for (absl::string_view line : absl::StrSplit(nsswitch, '\n')) {
    line = absl::StripLeadingAsciiWhitespace(StripComment(line));
    if (!absl::StartsWith(line, "hosts:")) continue;
    line.remove_prefix(6);
    std::vector<absl::string_view> sources =
        absl::StrSplit(line, absl::ByAnyChar(" \t"), absl::SkipEmpty());
    return !sources.empty() && sources.front() == "files";
  }
  return false;
}

// The names (lower case) of every "address name [alias...]" line.
absl::flat_hash_set<std::string> HostsFileNames(const std::string& hosts) {
  absl::flat_hash_set<std::string> names;
  for (absl::string_view line : absl::StrSplit(hosts, '\n')) {
    std::vector<absl::string_view> fields = absl::StrSplit(
        StripComment(line), absl::ByAnyChar(" \t\r"), absl::SkipEmpty());
    for (size_t i = 1; i < fields.size(); ++i) {
      names.insert(absl::AsciiStrToLower(fields[i]));
    }
  }
  return names;
}

class HostsFileCache {
 public:
  HostsFileCache() {
    instance_ = this;
    RegisterForkHandlers(&LockForFork, &UnlockAfterFork, &ResetInChild);
  }

  bool Contains(const std::string& host) {
    const std::string name = absl::AsciiStrToLower(host);
    std::lock_guard<std::mutex> lock(mutex_);
    // The files are looked at again at most once a second: a lookup is
    // often one of a burst, and an edit of either file is rare.
    const absl::Time now = absl::Now();
    if (!loaded_ || now - checked_at_ >= kRecheckInterval) {
      Reload();
      checked_at_ = now;
    }
    return files_first_ && names_.contains(name);
  }

 private:
  static constexpr absl::Duration kRecheckInterval = absl::Seconds(1);

  void Reload() {
    const FileStamp nsswitch = FileStamp::Of(kNsswitchPath);
    if (!loaded_ || !(nsswitch == nsswitch_stamp_)) {
      files_first_ = FilesComeFirst(ReadFile(kNsswitchPath));
      nsswitch_stamp_ = nsswitch;
    }
    const FileStamp hosts = FileStamp::Of(kHostsPath);
    if (!loaded_ || !(hosts == hosts_stamp_)) {
      names_ = HostsFileNames(ReadFile(kHostsPath));
      hosts_stamp_ = hosts;
    }
    loaded_ = true;
  }

  // A fork made while another thread holds the lock would leave it held in
  // the child for good. The child may see other files (a private mount
  // namespace), so it reads them afresh.
  static void LockForFork() { instance_->mutex_.lock(); }
  static void UnlockAfterFork() { instance_->mutex_.unlock(); }
  static void ResetInChild() {
    instance_->loaded_ = false;
    instance_->mutex_.unlock();
  }

  std::mutex mutex_;
  bool loaded_ = false;
  absl::Time checked_at_;
  bool files_first_ = false;
  FileStamp nsswitch_stamp_;
  FileStamp hosts_stamp_;
  absl::flat_hash_set<std::string> names_;

  static inline HostsFileCache* instance_ = nullptr;
};

}  // namespace

bool IsHostsFileName(const std::string& host) {
  static HostsFileCache* cache = new HostsFileCache();
  return cache->Contains(host);
}

void RegisterForkHandlers(void (*prepare)(), void (*parent)(),
                          void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

}  // namespace lumo::internal
