#ifndef LUMO_NET_TESTING_SCRIPTED_SOCKS_PEER_H_
#define LUMO_NET_TESTING_SCRIPTED_SOCKS_PEER_H_

// A loopback peer that plays a proxy from a script, for what real servers
// will not do (odd replies, replies in pieces, closing at a chosen moment,
// never answering). Header-only, POSIX: plain blocking sockets on a thread
// of its own, so it never depends on the loop under test.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lumo/net/testing/hex.h"
#include "lumo/net/testing/loopback_listener.h"

namespace lumo {
namespace testing {

class ScriptedSocksPeer {
 public:
  struct Step {
    enum Kind {
      kExpect,        // read exactly `bytes` (a mismatch ends the script)
      kSend,          // send `bytes` in one write
      kSendBytewise,  // send `bytes` one byte per write, a little apart
      kClose,         // close the connection
      kReset,         // close with a reset (SO_LINGER 0)
      kExpectClose,   // read until the client closes; records that it did
    };
    Kind kind;
    std::string bytes;
  };
  static Step Expect(std::string bytes) {
    return {Step::kExpect, std::move(bytes)};
  }
  static Step Send(std::string bytes) {
    return {Step::kSend, std::move(bytes)};
  }
  static Step SendBytewise(std::string bytes) {
    return {Step::kSendBytewise, std::move(bytes)};
  }
  static Step Close() { return {Step::kClose, {}}; }
  static Step Reset() { return {Step::kReset, {}}; }
  static Step ExpectClose() { return {Step::kExpectClose, {}}; }

  ScriptedSocksPeer() = default;
  ScriptedSocksPeer(const ScriptedSocksPeer&) = delete;
  ScriptedSocksPeer& operator=(const ScriptedSocksPeer&) = delete;
  ~ScriptedSocksPeer() { Finish(); }

  // Listens on 127.0.0.1 (a port the system picks) and runs `steps` on the
  // first connection accepted. After the last step the connection stays
  // open, silent, until Finish(). False when it cannot listen.
  bool Start(std::vector<Step> steps) {
    listen_fd_ = ListenOnLoopback(4, &port_);
    if (listen_fd_ < 0) return false;
    thread_ = std::thread([this, steps = std::move(steps)] { Run(steps); });
    return true;
  }

  uint16_t port() const { return port_; }

  // Ends the script (a connection still open is closed) and joins.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finishing_ = true;
    }
    cv_.notify_all();
    if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    listen_fd_ = -1;
  }

  // Every byte read from the client so far.
  std::string received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Empty, or what went against the script.
  std::string failure() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
  }
  bool accepted() const { return accepted_.load(); }
  // Whether an ExpectClose step saw the client close the connection.
  bool saw_close() const { return saw_close_.load(); }
  // Whether every step has run.
  bool script_done() const { return script_done_.load(); }

 private:
  void Run(const std::vector<Step>& steps) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    accepted_ = true;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // A client that stops talking must not hang the test.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    bool open = true;
    for (const Step& step : steps) {
      if (!open || !RunStep(fd, step, &open)) break;
    }
    script_done_ = true;
    if (open) {
      std::unique_lock<std::mutex> lock(mutex_);
      cv_.wait(lock, [this] { return finishing_; });
    }
    if (open) ::close(fd);
  }

  // False ends the script; `*open` goes false once `fd` is closed.
  bool RunStep(int fd, const Step& step, bool* open) {
    switch (step.kind) {
      case Step::kExpect: {
        std::string got;
        while (got.size() < step.bytes.size()) {
          char buf[512];
          const size_t want =
              std::min(sizeof(buf), step.bytes.size() - got.size());
          const ssize_t n = ::recv(fd, buf, want, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
          std::lock_guard<std::mutex> lock(mutex_);
          received_.append(buf, static_cast<size_t>(n));
        }
        if (got != step.bytes) {
          Fail("expected " + HexOf(step.bytes) + ", got " + HexOf(got));
          return false;
        }
        return true;
      }
      case Step::kSend:
        return SendAll(fd, step.bytes);
      case Step::kSendBytewise:
        for (char c : step.bytes) {
          if (!SendAll(fd, std::string(1, c))) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
      case Step::kClose:
        ::close(fd);
        *open = false;
        return true;
      case Step::kReset: {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        ::close(fd);
        *open = false;
        return true;
      }
      case Step::kExpectClose: {
        for (;;) {
          char buf[512];
          const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
          if (n < 0 && errno == EINTR) continue;
          if (n > 0) continue;
          if (n == 0 || errno == ECONNRESET) saw_close_ = true;
          break;
        }
        return true;
      }
    }
    return false;
  }

  bool SendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n =
          ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail("send failed");
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  static std::string HexOf(const std::string& bytes) {
    return Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }

  void Fail(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failure_.empty()) failure_ = why;
  }

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool finishing_ = false;
  std::string received_;
  std::string failure_;
  std::atomic<bool> accepted_{false};
  std::atomic<bool> saw_close_{false};
  std::atomic<bool> script_done_{false};
};

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_SCRIPTED_SOCKS_PEER_H_
