// Feeds arbitrary proxy replies to the SOCKS5 handshake, cut into arbitrary
// reads (each completing at once or later), with writes that complete in
// arbitrary parts, a proxy that closes or resets the connection, and one
// that falls silent. The handshake must end with a result or wait for more,
// never crash, hang or leak, and never ask for more bytes than a reply can
// still lack.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "lumo/base/logging.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/socks5_client_socket.h"
#include "lumo/net/stream_socket.h"

namespace {

// The longest CONNECT reply: a head of 5 bytes whose last is the length of
// a name, that many bytes more, and the port.
constexpr int kLongestReply = 5 + 255 + 2;

// A proxy connection played from the fuzz input. Completions that are
// "later" wait in a queue that the driver runs one by one.
class FuzzTransport : public lumo::StreamSocket {
 public:
  explicit FuzzTransport(FuzzedDataProvider* input) : input_(input) {}

  int Read(std::shared_ptr<lumo::IOBuffer> buf, int len,
           lumo::CompletionOnceCallback callback) override {
    // Every read asks only for what the current reply lacks.
    if (len <= 0 || len > kLongestReply) std::abort();
    if (input_->remaining_bytes() == 0) {
      // The proxy falls silent: the read never completes.
      silent_ = std::move(callback);
      return lumo::ERR_IO_PENDING;
    }
    const uint8_t how = input_->ConsumeIntegral<uint8_t>();
    int result;
    if (how == 0xff) {
      result = 0;
    } else if (how == 0xfe) {
      result = lumo::ERR_CONNECTION_RESET;
    } else {
      const size_t want = 1 + (how >> 1) % static_cast<size_t>(len);
      const std::string bytes = input_->ConsumeBytesAsString(want);
      std::memcpy(buf->data(), bytes.data(), bytes.size());
      result = static_cast<int>(bytes.size());
    }
    return Complete(how & 1, result, std::move(callback));
  }

  int Write(std::shared_ptr<lumo::IOBuffer> buf, int len,
            lumo::CompletionOnceCallback callback) override {
    if (len <= 0) std::abort();
    const uint8_t how = input_->ConsumeIntegral<uint8_t>();
    const int result =
        how == 0xfe
            ? lumo::ERR_CONNECTION_RESET
            : 1 + static_cast<int>((how >> 1) % static_cast<unsigned>(len));
    return Complete(how & 1, result, std::move(callback));
  }

  int SetReceiveBufferSize(int) override { return lumo::OK; }
  int SetSendBufferSize(int) override { return lumo::OK; }
  int Connect(lumo::CompletionOnceCallback) override { return lumo::OK; }
  bool IsConnected() const override { return connected_; }
  void Disconnect() override {
    connected_ = false;
    later_.clear();
    silent_ = nullptr;
  }
  int GetPeerAddress(lumo::IPEndPoint*) const override {
    return lumo::ERR_SOCKET_NOT_CONNECTED;
  }
  int GetLocalAddress(lumo::IPEndPoint*) const override {
    return lumo::ERR_SOCKET_NOT_CONNECTED;
  }

  // Runs the oldest waiting completion; false when none waits.
  bool RunOneLater() {
    if (later_.empty()) return false;
    auto [callback, result] = std::move(later_.front());
    later_.pop_front();
    std::move(callback)(result);
    return true;
  }

 private:
  int Complete(bool later, int result, lumo::CompletionOnceCallback callback) {
    if (!later) return result;
    later_.emplace_back(std::move(callback), result);
    return lumo::ERR_IO_PENDING;
  }

  FuzzedDataProvider* input_;
  bool connected_ = true;
  std::deque<std::pair<lumo::CompletionOnceCallback, int>> later_;
  lumo::CompletionOnceCallback silent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    lumo::SetLoggerLevel(5);
    return true;
  }();
  (void)quiet;
  FuzzedDataProvider input(data, size);
  const bool with_auth = input.ConsumeBool();
  const size_t host_len = input.ConsumeIntegralInRange<size_t>(0, 260);

  auto owned = std::make_unique<FuzzTransport>(&input);
  FuzzTransport* transport = owned.get();
  const lumo::ProxyServer proxy(
      lumo::ProxyServer::SCHEME_SOCKS, lumo::HostPortPair("127.0.0.1", 1080),
      with_auth ? lumo::ProxyAuth{"user", "password"} : lumo::ProxyAuth());
  auto socket = std::make_unique<lumo::SOCKS5ClientSocket>(
      std::move(owned), lumo::HostPortPair(std::string(host_len, 'h'), 443),
      proxy);

  // Each attempt after a failure starts over from the greeting.
  for (int attempt = 0; attempt < 3; ++attempt) {
    bool reported = false;
    int result = lumo::ERR_IO_PENDING;
    int rv = socket->Connect([&](int r) {
      reported = true;
      result = r;
    });
    if (rv == lumo::ERR_IO_PENDING) {
      // Every completion consumes input or finishes a message part, so this
      // ends.
      while (!reported && transport->RunOneLater()) {
      }
      if (!reported) break;  // the proxy fell silent
      rv = result;
    }
    if (rv > 0) std::abort();  // Connect gives OK or a NetError
    if (rv == lumo::OK) {
      if (!socket->IsConnected()) std::abort();
      // The tunnel passes through.
      auto buf = std::make_shared<lumo::IOBuffer>(16);
      socket->Read(buf, 16, [](int) {});
      break;
    }
  }
  // Destroyed with whatever is still pending.
  socket.reset();
  return 0;
}
