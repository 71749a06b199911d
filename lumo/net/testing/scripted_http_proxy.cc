/*
 * Serves loopback connections one after another on a single thread, running one script to its end
 * before accepting the next connection. Serve accepts and hands each descriptor to Play, which
 * walks the steps and returns when the script ends, the peer closes or the proxy stops. Each
 * blocking accept or receive is preceded by WaitReadable, which also watches a pipe that the
 * destructor writes to. Recorded requests and stray bytes are shared with the test's thread under
 * mutex_, while the counters are atomics.
 */
#include "lumo/net/testing/scripted_http_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "lumo/net/testing/loopback_listener.h"

namespace lumo::testing {

namespace {

void SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= n;
  }
}

}  // namespace

ScriptedHttpProxy::~ScriptedHttpProxy() {
  stopping_ = true;
  // Nothing to wake or join unless Start got as far as launching the thread.
  if (thread_.joinable()) {
    const char byte = 0;
    if (write(wake_fds_[1], &byte, 1) < 0) {
    }
    thread_.join();
  }
  // Closed only after the join, since the thread polls these descriptors until it exits.
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) close(fd);
  }
}

bool ScriptedHttpProxy::Start(std::vector<Script> scripts) {
  scripts_ = std::move(scripts);
  if (pipe2(wake_fds_, O_CLOEXEC) != 0) return false;
  listen_fd_ = ListenOnLoopback(16, &port_);
  if (listen_fd_ < 0) return false;
  // Started last: the thread reads scripts_, listen_fd_ and the pipe without a lock, so they must
  // be set beforehand.
  thread_ = std::thread([this] { Serve(); });
  return true;
}

std::vector<std::string> ScriptedHttpProxy::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::string ScriptedHttpProxy::unexpected_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpected_;
}

bool ScriptedHttpProxy::WaitReadable(int fd) {
  while (!stopping_) {
    pollfd fds[2] = {{wake_fds_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    const int rv = poll(fds, 2, -1);
    if (rv < 0 && errno == EINTR) continue;
    // The wake pipe is checked first, so stopping wins over waiting data. Its byte is never read,
    // which keeps later waits returning false too.
    if (rv < 0 || fds[0].revents != 0) return false;
    // Any event counts, including a hangup or error, which the caller's next recv or accept4 then
    // reports.
    if (fds[1].revents != 0) return true;
  }
  return false;
}

void ScriptedHttpProxy::Serve() {
  size_t next = 0;
  while (WaitReadable(listen_fd_)) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++accepted_;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (next < scripts_.size()) Play(fd, scripts_[next]);
    ++next;
    close(fd);
    // Counted after close, so a test that sees the new value knows the connection's descriptor is
    // already closed here.
    ++finished_;
  }
}

void ScriptedHttpProxy::Play(int fd, const Script& script) {
  std::string pending;  // bytes read past the last request
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::kReadRequest: {
        size_t end;
        // A request may arrive in pieces, or together with what follows it. If one recv yields a
        // header block plus 3 bytes, the block is recorded and the 3 bytes stay in pending for the
        // next step.
        while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
          if (!WaitReadable(fd)) return;
          char data[4096];
          const ssize_t n = recv(fd, data, sizeof(data), 0);
          if (n <= 0) return;
          pending.append(data, n);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(pending.substr(0, end + 4));
        pending.erase(0, end + 4);
        break;
      }
      case Step::kSend:
        SendAll(fd, step.data.data(), step.data.size());
        break;
      case Step::kSendByteWise:
        for (char c : step.data) {
          SendAll(fd, &c, 1);
          // Lets each byte leave as a segment of its own.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        break;
      case Step::kClose:
        return;
      case Step::kHang:
      case Step::kEcho: {
        const bool echo = step.kind == Step::kEcho;
        // Bytes that came in behind the last request are echoed first, or the client would miss
        // the start of its data.
        if (echo && !pending.empty()) {
          SendAll(fd, pending.data(), pending.size());
          pending.clear();
        }
        while (WaitReadable(fd)) {
          char data[16384];
          const ssize_t n = recv(fd, data, sizeof(data), 0);
          if (n <= 0) return;
          if (echo) {
            SendAll(fd, data, n);
          } else {
            std::lock_guard<std::mutex> lock(mutex_);
            unexpected_.append(data, n);
          }
        }
        return;
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  unexpected_ += pending;
}

}  // namespace lumo::testing
