// After a proxy job is destroyed, no copy of the proxy password, nor of
// its Base64 form in a Basic header, is left anywhere in the process's
// writable memory: heap, freed heap, and the dead stack frames of the IO
// thread that ran the job. Found by reading /proc/self/mem, so freed and
// unmapped-by-nobody bytes count as much as live ones.
//
// The peers are in-process and keep nothing: they read each request into a
// stack buffer, wipe it, and answer "accepted". Every copy of the password
// the test itself holds sits in one buffer the scan knows to skip.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/crypto/base64.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/secure_zero_internal.h"
#include "lumo/net/testing/loopback_listener.h"
#include "lumo/net/testing/test_certificates.h"
#include "lumo/net/testing/test_io_thread.h"
#include "lumo/net/tls_connect_job.h"

namespace lumo {
namespace {

using internal::SecureZero;

constexpr int kPasswordLength = 40;
constexpr char kUser[] = "memory-scan-user";
// Both are looked for in windows of this many characters: a formatting
// temporary may hold a piece, and a freed block keeps all but its head.
constexpr size_t kWindow = 12;

// Copies that no code keeps but the CPU does: memcpy and memcmp move text
// through vector registers, and the dynamic linker's lazy binding saves
// every register on the stack of the thread it runs on (a new thread starts
// with its creator's). Moving zeros through the same routines, through
// pointers the compiler cannot see through, leaves zeros there instead, so
// that only bytes someone stored are found.
void* (*volatile memcpy_fn)(void*, const void*, size_t) = std::memcpy;
int (*volatile memcmp_fn)(const void*, const void*, size_t) = std::memcmp;
void ScrubVectorRegisters() {
  static char zeros[2][4096];
  memcpy_fn(zeros[0], zeros[1], sizeof(zeros[0]));
  memcmp_fn(zeros[0], zeros[1], sizeof(zeros[0]));
}

// Copies `n` bytes one at a time, keeping them out of vector registers.
void CopyBytewise(char* to, const char* from, size_t n) {
  volatile char* out = to;
  for (size_t i = 0; i < n; ++i) out[i] = from[i];
}

// The needles, all in one heap buffer that the scan skips: the password,
// then the Base64 of "user:password".
class Needles {
 public:
  Needles() : buffer_(new char[kSize]) {
    static const char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device random;
    for (int i = 0; i < kPasswordLength; ++i) {
      buffer_[i] = kChars[random() % 62];
    }
    // "user:password", then its Base64, both inside the buffer.
    char* user_pass = buffer_.get() + kPasswordLength;
    const size_t user_len = sizeof(kUser) - 1;
    CopyBytewise(user_pass, kUser, user_len);
    user_pass[user_len] = ':';
    CopyBytewise(user_pass + user_len + 1, buffer_.get(), kPasswordLength);
    std::string encoded;
    Base64Encode(reinterpret_cast<const uint8_t*>(user_pass),
                 static_cast<unsigned int>(kUserPassLength), &encoded);
    base64_length_ = encoded.size();
    CopyBytewise(buffer_.get() + kPasswordLength + kUserPassLength,
                 encoded.data(), encoded.size());
    internal::SecureZeroString(&encoded);
    ScrubVectorRegisters();
  }
  ~Needles() { SecureZero(buffer_.get(), kSize); }

  std::string_view password() const {
    return std::string_view(buffer_.get(), kPasswordLength);
  }
  std::string_view base64() const {
    return std::string_view(buffer_.get() + kPasswordLength + kUserPassLength,
                            base64_length_);
  }
  const char* begin() const { return buffer_.get(); }
  size_t size() const { return kSize; }

 private:
  static constexpr size_t kUserPassLength =
      sizeof(kUser) - 1 + 1 + kPasswordLength;
  static constexpr size_t kSize = kPasswordLength + kUserPassLength + 128;
  std::unique_ptr<char[]> buffer_;
  size_t base64_length_ = 0;
};

// Where, in this process's writable memory, `needles` occur outside the
// `skip` ranges; one text per hit naming the needle and the mapping.
std::vector<std::string> FindCopies(
    const std::vector<std::string_view>& needles,
    std::vector<std::pair<const char*, size_t>> skip) {
  constexpr size_t kChunk = 1 << 20;
  // The chunk buffer is a mapping of its own, skipped too: it holds what
  // it has read.
  void* mapped = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(mapped, MAP_FAILED);
  if (mapped == MAP_FAILED) return {"mmap failed"};
  char* chunk = static_cast<char*>(mapped);
  skip.emplace_back(chunk, kChunk);
  size_t longest = 0;
  for (std::string_view n : needles) longest = std::max(longest, n.size());

  std::vector<std::string> hits;
  const int mem = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(mem, 0);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(maps, line)) lines.push_back(line);
  for (const std::string& l : lines) {
    std::istringstream fields(l);
    std::string range, perms, offset, dev, inode, name;
    fields >> range >> perms >> offset >> dev >> inode;
    std::getline(fields, name);
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    if (name.find("[vvar") != std::string::npos ||
        name.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    const size_t dash = range.find('-');
    const uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // Sanitizer shadow memory: terabytes reserved, never a heap.
    if (end - start > (size_t{1} << 30)) continue;
    for (uintptr_t at = start; at < end;) {
      const size_t want = std::min<uintptr_t>(kChunk, end - at);
      const ssize_t got = pread(mem, chunk, want, static_cast<off_t>(at));
      if (got <= 0) break;
      const std::string_view view(chunk, static_cast<size_t>(got));
      for (std::string_view needle : needles) {
        for (size_t pos = view.find(needle); pos != std::string_view::npos;
             pos = view.find(needle, pos + 1)) {
          const char* address = reinterpret_cast<const char*>(at + pos);
          bool skipped = false;
          for (const auto& [begin, size] : skip) {
            if (address >= begin && address < begin + size) skipped = true;
          }
          if (!skipped) {
            ScrubVectorRegisters();
            hits.push_back(std::to_string(needle.size()) + "-byte needle at " +
                           std::to_string(pos) + " in " + l);
          }
        }
      }
      ScrubVectorRegisters();
      // Overlap so that a needle across two chunks is seen.
      const size_t step = static_cast<size_t>(got) > longest
                              ? static_cast<size_t>(got) - longest + 1
                              : static_cast<size_t>(got);
      at += step;
    }
  }
  if (mem >= 0) close(mem);
  SecureZero(chunk, kChunk);
  munmap(mapped, kChunk);
  return hits;
}

// A proxy on 127.0.0.1 that plays `serve` on its first connection, on a
// thread of its own. What it reads goes to stack buffers it wipes.
class WipingPeer {
 public:
  using Serve = std::function<void(int fd)>;
  explicit WipingPeer(Serve serve) {
    listen_fd_ = testing::ListenOnLoopback(4, &port_);
    thread_ = std::thread([this, serve = std::move(serve)] {
      const int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      serve(fd);
      // Keep the tunnel open until the client ends it.
      char byte;
      while (read(fd, &byte, 1) > 0) {
      }
      close(fd);
    });
  }
  ~WipingPeer() {
    shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    close(listen_fd_);
  }
  uint16_t port() const { return port_; }

  // Reads exactly `n` bytes into `buf`.
  static bool ReadExactly(int fd, char* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t got = read(fd, buf + done, n - done);
      if (got <= 0) return false;
      done += static_cast<size_t>(got);
    }
    return true;
  }
  static void Send(int fd, std::string_view bytes) {
    if (write(fd, bytes.data(), bytes.size()) < 0) {
    }
  }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// SOCKS5 with user name and password: any credentials are accepted.
void ServeSocks5(int fd) {
  char buf[600];
  bool ok = WipingPeer::ReadExactly(fd, buf, 3);
  WipingPeer::Send(fd, std::string_view("\x05\x02", 2));
  ok = ok && WipingPeer::ReadExactly(fd, buf, 2);
  const size_t user_len = static_cast<unsigned char>(buf[1]);
  ok = ok && WipingPeer::ReadExactly(fd, buf, user_len + 1);
  const size_t pass_len = static_cast<unsigned char>(buf[user_len]);
  ok = ok && WipingPeer::ReadExactly(fd, buf, pass_len);
  SecureZero(buf, sizeof(buf));
  WipingPeer::Send(fd, std::string_view("\x01\x00", 2));
  ok = ok && WipingPeer::ReadExactly(fd, buf, 5);
  const size_t host_len = static_cast<unsigned char>(buf[4]);
  ok = ok && WipingPeer::ReadExactly(fd, buf, host_len + 2);
  if (ok) {
    WipingPeer::Send(fd, std::string_view("\x05\x00\x00\x01\x7f\x00\x00\x01"
                                          "\x00\x50",
                                          10));
  }
}

// An HTTP proxy that opens every tunnel it is asked for.
void ServeHttp(int fd) {
  char buf[4096];
  size_t have = 0;
  while (have < sizeof(buf)) {
    const ssize_t got = read(fd, buf + have, sizeof(buf) - have);
    if (got <= 0) break;
    have += static_cast<size_t>(got);
    if (std::string_view(buf, have).find("\r\n\r\n") != std::string::npos) {
      break;
    }
  }
  SecureZero(buf, sizeof(buf));
  WipingPeer::Send(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
}

class RecordingDelegate : public ConnectJob::Delegate {
 public:
  explicit RecordingDelegate(CompletionOnceCallback done)
      : done_(std::move(done)) {}
  void OnConnectJobComplete(int result, ConnectJob* job) override {
    if (done_) std::move(done_)(result);
  }

 private:
  CompletionOnceCallback done_;
};

// Runs a job made by `make` on an IO thread to its report, destroys it
// there, and returns the report.
int RunAndDestroy(
    testing::TestIOThread* io,
    const std::function<std::unique_ptr<ConnectJob>(ConnectJob::Delegate*)>&
        make) {
  testing::TestCompletionCallback done;
  std::unique_ptr<RecordingDelegate> delegate;
  std::unique_ptr<ConnectJob> job;
  EXPECT_TRUE(io->Run([&] {
    delegate = std::make_unique<RecordingDelegate>(done.callback());
    job = make(delegate.get());
    job->Connect();
  }));
  const int result = done.WaitForResult();
  EXPECT_TRUE(io->Run([&] {
    job.reset();
    delegate.reset();
  }));
  return result;
}

std::shared_ptr<const TLSContext> TrustNothing() {
  TLSClientConfig config;
  config.trust_system_store = false;
  return TLSContext::CreateClient(config);
}

// One proxy path, and how its peer answers.
struct Case {
  const char* name;
  ProxyServer::Scheme scheme;
  WipingPeer::Serve serve;
  bool tls;
  bool global;
};

// Runs `c` with `password` to its report and destroys everything it made.
// The test's own copy of the password lives only in here, and is wiped.
void RunCase(testing::TestIOThread* io, const Case& c,
             std::string_view password) {
  WipingPeer peer(c.serve);
  ProxyAuth auth;
  auth.username = kUser;
  auth.password.resize(password.size());
  CopyBytewise(auth.password.data(), password.data(), password.size());
  auto proxy = std::make_unique<ProxyServer>(
      c.scheme, HostPortPair("127.0.0.1", peer.port()), auth);
  internal::SecureZeroString(&auth.password);
  if (c.global) SetGlobalProxy(*proxy);
  const HostPortPair destination("127.0.0.1", 9);
  const int result = RunAndDestroy(io, [&](ConnectJob::Delegate* d) {
    std::unique_ptr<ConnectJob> job;
    if (c.tls) {
      job = TLSConnectJob::Create(destination, *proxy, TrustNothing(), d);
      // The peer answers no ClientHello: the handshake times out.
      static_cast<TLSConnectJob*>(job.get())->set_handshake_timeout(
          absl::Milliseconds(300));
    } else if (c.global) {
      job = ConnectJob::CreateConnectJobWithGlobalProxy(destination, d);
    } else {
      job = ConnectJob::CreateConnectJob(destination, *proxy, d);
    }
    return job;
  });
  EXPECT_EQ(result, c.tls ? ERR_TIMED_OUT : OK) << c.name;
  proxy.reset();
  // The global proxy is the host's to keep until it replaces it.
  if (c.global) SetGlobalProxy(ProxyServer::Direct());
}

TEST(ProxyPasswordMemoryTest, NoCopyOutlivesTheJob) {
  const Case cases[] = {
      {"socks5", ProxyServer::SCHEME_SOCKS, ServeSocks5, false, false},
      {"socks5 from the global proxy", ProxyServer::SCHEME_SOCKS, ServeSocks5,
       false, true},
      {"tls through socks5", ProxyServer::SCHEME_SOCKS, ServeSocks5, true,
       false},
      {"http basic", ProxyServer::SCHEME_HTTP, ServeHttp, false, false},
      {"tls through http", ProxyServer::SCHEME_HTTP, ServeHttp, true, false},
  };
  // Threads first, so that none starts with a needle in its registers, and
  // a first scan, so that the scanner's own lazy bindings are done.
  testing::TestIOThread io;
  FindCopies({"warm-up needle"}, {});
  // Every path once with other credentials: the system libraries bind
  // their routines lazily, on first use, and the linker's register save
  // would leave a spill of whatever a copy last moved. That happens once
  // per process, not per job, and is the host's to rule out (BIND_NOW).
  for (const Case& c : cases) {
    const Needles warm_up;
    RunCase(&io, c, warm_up.password());
  }
  const Needles needles;
  // Windows rather than whole texts: a freed block's first bytes are
  // overwritten by the allocator's own links, the rest stays as it was.
  std::vector<std::string_view> look_for;
  for (std::string_view text : {needles.password(), needles.base64()}) {
    for (size_t at = 0; at + kWindow <= text.size(); at += kWindow) {
      look_for.push_back(text.substr(at, kWindow));
    }
    look_for.push_back(text.substr(text.size() - kWindow));
  }
  const std::vector<std::pair<const char*, size_t>> skip = {
      {needles.begin(), needles.size()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunCase(&io, c, needles.password());
    const std::vector<std::string> hits = FindCopies(look_for, skip);
    std::string all;
    for (const std::string& h : hits) all += h + "\n";
    EXPECT_TRUE(hits.empty()) << hits.size() << " copies:\n" << all;
  }
}

}  // namespace
}  // namespace lumo
