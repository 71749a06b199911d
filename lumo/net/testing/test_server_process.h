#ifndef LUMO_NET_TESTING_TEST_SERVER_PROCESS_H_
#define LUMO_NET_TESTING_TEST_SERVER_PROCESS_H_

// Real peers for the proxy tests and benchmarks: a server program started as
// a child process on a free loopback port, and a loopback echo server on its
// own threads. Header-only, so that benchmarks and fuzzers can use it too.
// POSIX.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumo/net/testing/loopback_listener.h"

namespace lumo {
namespace testing {

// A port on 127.0.0.1 that was free a moment ago (bound with port 0 and
// released). Another process may take it before it is used, so callers that
// hand it to a server retry with a new one when the server cannot bind.
inline uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether a TCP connection to 127.0.0.1:`port` is accepted now.
inline bool LoopbackPortAccepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// The full path of program `name` on PATH or in the sbin folders (daemons
// live there and PATH may lack them); empty when there is none.
inline std::string FindProgram(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::string();
}

// A temporary directory, removed with everything in it on destruction.
class TempDirectory {
 public:
  TempDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;
  ~TempDirectory() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  bool valid() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `text` to `path` with `mode`; false on failure.
inline bool WriteTextFile(const std::string& path, const std::string& text,
                          mode_t mode = 0600) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == text.size() && ::chmod(path.c_str(), mode) == 0;
}

// The whole content of `path` (empty when it cannot be read).
inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A server program run as a child process in a process group of its own,
// its output going to a log file. Stopped (SIGTERM to the group, SIGKILL
// after a grace period) on destruction. The calling process becomes a child
// subreaper, so that the server's own children (danted forks helpers) are
// reaped here too rather than left as zombies of init.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // Starts `argv` (argv[0] is the program's path) with stdin from /dev/null
  // and stdout and stderr appended to `log_path`. False when it could not be
  // started.
  bool Start(const std::vector<std::string>& argv,
             const std::string& log_path) {
    Stop();
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
      ::setpgid(0, 0);
      const int null_fd = ::open("/dev/null", O_RDONLY);
      const int log_fd =
          ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (null_fd >= 0) ::dup2(null_fd, 0);
      if (log_fd >= 0) {
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Set in both, so the group exists whichever runs first.
    ::setpgid(child, child);
    pid_ = child;
    return true;
  }

  // Whether the child is still running (reaps it when it has exited).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t rv = ::waitpid(pid_, &status, WNOHANG);
    if (rv == 0) return true;
    pid_ = -1;
    return false;
  }

  // Waits until 127.0.0.1:`port` accepts connections: true, or false when
  // the child exited or `limit` passed first.
  bool WaitUntilListening(uint16_t port, std::chrono::milliseconds limit =
                                             std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) return false;
      if (LoopbackPortAccepts(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Whatever is left of the group (the child, or its own children), then
    // every member that is ours to reap.
    ::kill(-pid_, SIGKILL);
    const auto reap_deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < reap_deadline) {
      int status = 0;
      const pid_t rv = ::waitpid(-pid_, &status, WNOHANG);
      if (rv < 0) break;  // none left in the group
      if (rv == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Starts a server that listens on a port it is told: `make_argv(port)` is
// tried with fresh free ports until the server accepts connections on one
// (a port taken by someone else between the pick and the bind makes the
// server exit). The port, or 0 when every attempt failed.
inline uint16_t StartServerOnFreePort(
    ServerProcess* process,
    const std::function<std::vector<std::string>(uint16_t)>& make_argv,
    const std::string& log_path, int attempts = 5) {
  for (int i = 0; i < attempts; ++i) {
    const uint16_t port = FreeLoopbackPort();
    if (port == 0) continue;
    if (!process->Start(make_argv(port), log_path)) return 0;
    if (process->WaitUntilListening(port)) return port;
    process->Stop();
  }
  return 0;
}

// A TCP echo server on 127.0.0.1 with a port the system picks: every byte a
// client sends comes back on the same connection. One thread accepts, one
// thread per connection echoes. Start from any thread; Stop (or the
// destructor) closes every connection and joins the threads.
class LoopbackEchoServer {
 public:
  LoopbackEchoServer() = default;
  // With `answer_socks5` the server first plays the SOCKS5 proxy for each
  // connection (no authentication, any CONNECT target accepted) and then
  // echoes: a tunnel endpoint without a relay behind it, so what a SOCKS5
  // client adds to a stream can be measured apart from what a real proxy's
  // relaying costs.
  explicit LoopbackEchoServer(bool answer_socks5)
      : answer_socks5_(answer_socks5) {}
  LoopbackEchoServer(const LoopbackEchoServer&) = delete;
  LoopbackEchoServer& operator=(const LoopbackEchoServer&) = delete;
  ~LoopbackEchoServer() { Stop(); }

  // Listens and starts accepting; false on failure.
  bool Start() {
    listen_fd_ = ListenOnLoopback(64, &port_);
    if (listen_fd_ < 0) return false;
    accept_thread_ = std::thread([this] { AcceptLoop(); });
    return true;
  }

  void Stop() {
    if (listen_fd_ < 0) return;
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (accept_thread_.joinable()) accept_thread_.join();
    ::close(listen_fd_);
    listen_fd_ = -1;
    std::list<Connection> connections;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (Connection& c : connections_) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
      connections.swap(connections_);
    }
    for (Connection& c : connections) c.thread.join();
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  int64_t echoed_bytes() const { return echoed_bytes_.load(); }

 private:
  struct Connection {
    int fd = -1;
    bool done = false;
    std::thread thread;
  };

  void AcceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      ++accepted_;
      // Threads of connections that have ended are joined as new ones come,
      // so a long run of short connections does not pile them up.
      std::list<Connection> finished;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = connections_.begin(); it != connections_.end();) {
          auto next = std::next(it);
          if (it->done) finished.splice(finished.end(), connections_, it);
          it = next;
        }
        if (stopping_) {
          ::close(fd);
        } else {
          connections_.emplace_back();
          Connection* c = &connections_.back();
          c->fd = fd;
          c->thread = std::thread([this, c] { Echo(c); });
        }
      }
      for (Connection& c : finished) c.thread.join();
    }
  }

  void Echo(Connection* connection) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      fd = connection->fd;
    }
    std::vector<char> buf(256 * 1024);
    if (answer_socks5_ && !AnswerSOCKS5(fd)) {
      std::lock_guard<std::mutex> lock(mutex_);
      ::close(fd);
      connection->fd = -1;
      connection->done = true;
      return;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      ssize_t sent = 0;
      while (sent < n) {
        const ssize_t w = ::send(fd, buf.data() + sent, n - sent, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          sent = -1;
          break;
        }
        sent += w;
      }
      if (sent < 0) break;
      echoed_bytes_ += n;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ::close(fd);
    connection->fd = -1;
    connection->done = true;
  }

  static bool RecvExactly(int fd, char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      const ssize_t r = ::recv(fd, out + done, n - done, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<size_t>(r);
    }
    return true;
  }

  // Takes a no-authentication greeting and a CONNECT request naming a host,
  // and answers both with success.
  static bool AnswerSOCKS5(int fd) {
    char head[5];
    if (!RecvExactly(fd, head, 3)) return false;
    if (::send(fd, "\x05\x00", 2, MSG_NOSIGNAL) != 2) return false;
    if (!RecvExactly(fd, head, 5) || head[3] != 0x03) return false;
    char rest[257];
    if (!RecvExactly(fd, rest, static_cast<unsigned char>(head[4]) + 2))
      return false;
    static const char kReply[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    return ::send(fd, kReply, sizeof(kReply), MSG_NOSIGNAL) == sizeof(kReply);
  }

  const bool answer_socks5_ = false;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int64_t> echoed_bytes_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::list<Connection> connections_;
};

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_TEST_SERVER_PROCESS_H_
