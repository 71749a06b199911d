#ifndef LUMO_NET_TESTING_SCRIPTED_HTTP_PROXY_H_
#define LUMO_NET_TESTING_SCRIPTED_HTTP_PROXY_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumo::testing {

// A fake HTTP proxy on 127.0.0.1 for what real proxies will not do: it
// plays one script per accepted connection, in order, on a thread of its
// own (blocking sockets), and records the requests it read.
class ScriptedHttpProxy {
 public:
  struct Step {
    enum Kind {
      kReadRequest,   // read up to and including the next CR LF CR LF
      kSend,          // send `data` in one piece
      kSendByteWise,  // send `data` one byte per segment
      kClose,         // close the connection
      kHang,          // keep the connection open, say nothing
      kEcho,          // return everything received until the peer closes
    };
    Kind kind;
    std::string data;
  };
  using Script = std::vector<Step>;

  ScriptedHttpProxy() = default;
  ScriptedHttpProxy(const ScriptedHttpProxy&) = delete;
  ScriptedHttpProxy& operator=(const ScriptedHttpProxy&) = delete;
  ~ScriptedHttpProxy();

  // Listens and starts playing `scripts[i]` on the i-th connection;
  // connections past the last script are closed at once. False on failure.
  bool Start(std::vector<Script> scripts);

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  // Connections whose script has ended (or whose client closed them).
  int finished() const { return finished_.load(); }
  // The requests read so far, in order over all connections.
  std::vector<std::string> requests() const;
  // Bytes received in kHang steps and after the script ended (nothing is
  // expected there).
  std::string unexpected_bytes() const;

 private:
  void Serve();
  void Play(int fd, const Script& script);
  // Waits until `fd` is readable or the proxy is stopped; false when
  // stopped.
  bool WaitReadable(int fd);

  std::vector<Script> scripts_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> finished_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::string unexpected_;
  std::thread thread_;
};

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_SCRIPTED_HTTP_PROXY_H_
