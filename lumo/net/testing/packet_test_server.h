#ifndef LUMO_NET_TESTING_PACKET_TEST_SERVER_H_
#define LUMO_NET_TESTING_PACKET_TEST_SERVER_H_

// A packet server on 127.0.0.1 for session tests, written with plain POSIX
// sockets on a thread of its own (independent of the code under test). It
// speaks the framing of the tests (a 4-byte big-endian total length, head
// included), records every whole packet it receives across all its
// connections, and can be stopped (every connection closed) and started
// again on the same port. Header-only, POSIX.

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/types/span.h"
#include "lumo/net/testing/loopback_listener.h"

namespace lumo {
namespace testing {

// `payload` behind its 4-byte big-endian total length.
inline std::string MakeTestPacket(const std::string& payload) {
  const uint32_t total = htonl(static_cast<uint32_t>(payload.size() + 4));
  std::string packet(reinterpret_cast<const char*>(&total), 4);
  return packet + payload;
}

// The packet-length function of that framing.
inline bool TestPacketLength(absl::Span<const unsigned char> head,
                             unsigned int& total) {
  if (head.size() < 4) return false;
  total = (static_cast<unsigned int>(head[0]) << 24) |
          (static_cast<unsigned int>(head[1]) << 16) |
          (static_cast<unsigned int>(head[2]) << 8) | head[3];
  return true;
}

class PacketTestServer {
 public:
  enum class Mode {
    kEcho,         // sends every whole packet back
    kSilent,       // reads and records, never answers
    kCloseAtOnce,  // closes every connection as soon as it is accepted
    kNeverRead,    // accepts and holds every connection, reading nothing
  };

  explicit PacketTestServer(Mode mode) : mode_(mode) {}
  PacketTestServer(const PacketTestServer&) = delete;
  PacketTestServer& operator=(const PacketTestServer&) = delete;
  ~PacketTestServer() { Stop(); }

  // Listens (at the port of the last run, or at `port`, or at one the
  // system picks) and serves; false when the port cannot be had.
  bool Start(uint16_t port = 0) {
    Stop();
    if (port != 0) port_ = port;
    listen_fd_ = ListenOnLoopbackReusable(64, &port_);
    if (listen_fd_ < 0) return false;
    if (mode_ == Mode::kNeverRead) {
      // Accepted connections inherit it: a small window fills at once.
      const int size = 64 * 1024;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    }
    if (::pipe2(wake_, O_CLOEXEC) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  // Stops listening and closes every connection (the peers read the end
  // of the stream).
  void Stop() {
    if (!thread_.joinable()) return;
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::close(listen_fd_);
    listen_fd_ = -1;
  }

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

  // The payloads of every packet received so far, in arrival order.
  std::vector<std::string> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Run() {
    std::map<int, std::string> pending;  // fd -> bytes of a partial packet
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0},
                                 {listen_fd_, POLLIN, 0}};
      if (mode_ != Mode::kNeverRead) {
        for (const auto& [fd, bytes] : pending) fds.push_back({fd, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) break;
      if (fds[1].revents & POLLIN) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          ++accepted_;
          if (mode_ == Mode::kCloseAtOnce) {
            ::close(fd);
          } else {
            pending[fd];
          }
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int fd = fds[i].fd;
        char buf[65536];
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) {
          ::close(fd);
          pending.erase(fd);
          continue;
        }
        std::string& bytes = pending[fd];
        bytes.append(buf, static_cast<size_t>(n));
        Deliver(fd, &bytes);
      }
    }
    for (const auto& [fd, bytes] : pending) ::close(fd);
  }

  // Takes every whole packet off the front of `*bytes`.
  void Deliver(int fd, std::string* bytes) {
    while (bytes->size() >= 4) {
      unsigned int total = 0;
      TestPacketLength(
          absl::Span<const unsigned char>(
              reinterpret_cast<const unsigned char*>(bytes->data()), 4),
          total);
      if (total < 4 || bytes->size() < total) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(bytes->substr(4, total - 4));
      }
      if (mode_ == Mode::kEcho) {
        size_t sent = 0;
        while (sent < total) {
          const ssize_t w =
              ::send(fd, bytes->data() + sent, total - sent, MSG_NOSIGNAL);
          if (w <= 0) break;
          sent += static_cast<size_t>(w);
        }
      }
      bytes->erase(0, total);
    }
  }

  const Mode mode_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> received_;
};

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_PACKET_TEST_SERVER_H_
