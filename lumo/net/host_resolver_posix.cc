#include <arpa/inet.h>
#include <netdb.h>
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

// Whether the C library takes `field` as a hosts-file address: it reads the
// first field with inet_pton, and skips the whole line when that fails
// ("127.0.0.300", "0177.0.0.1", "fe80::1%lo"), so such a line's names go to
// DNS.
bool IsHostsFileAddress(absl::string_view field) {
  const std::string text(field);
  in6_addr parsed;
  return inet_pton(AF_INET, text.c_str(), &parsed) == 1 ||
         inet_pton(AF_INET6, text.c_str(), &parsed) == 1;
}

// The names (lower case) of every "address name [alias...]" line whose
// address the C library accepts.
absl::flat_hash_set<std::string> HostsFileNames(const std::string& hosts) {
  absl::flat_hash_set<std::string> names;
  for (absl::string_view line : absl::StrSplit(hosts, '\n')) {
    std::vector<absl::string_view> fields = absl::StrSplit(
        StripComment(line), absl::ByAnyChar(" \t\r"), absl::SkipEmpty());
    if (fields.size() < 2 || !IsHostsFileAddress(fields[0])) continue;
    for (size_t i = 1; i < fields.size(); ++i) {
      names.insert(absl::AsciiStrToLower(fields[i]));
    }
  }
  return names;
}

// The C library reads the whole hosts file on every lookup, a few
// nanoseconds a byte: measured for the last name of the file, a dozen lines
// cost 6 us, 32 KiB (1,300 lines) 60 us, and a blocking list of 150,000
// lines (4.7 MB) 12 ms. Up to 32 KiB a lookup in place stays cheap; a larger
// file sends every name to a resolver thread, so the caller's loop never
// waits for the scan.
constexpr off_t kMaxInPlaceHostsFileSize = 32 * 1024;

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
      // A file too large to scan quickly lists no name to answer in place;
      // it is not even read. The size is checked again on the text read, in
      // case the file grew in between.
      names_.clear();
      if (hosts.size <= kMaxInPlaceHostsFileSize) {
        const std::string text = ReadFile(kHostsPath);
        if (static_cast<off_t>(text.size()) <= kMaxInPlaceHostsFileSize) {
          names_ = HostsFileNames(text);
        }
      }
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
