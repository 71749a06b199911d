// Arbitrary server bytes, in arbitrary read splits, fed to the TLS client's
// handshake (and, should one ever succeed, its reads) through an in-memory
// transport. Whatever arrives must end in a NetError or in data, with no
// crash, hang or leak.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/tls_stream_socket.h"

namespace {

// Answers every read at once from the input: each read takes a length from
// the split bytes (the input's first part), then that many data bytes.
class ScriptedTransport : public lumo::StreamSocket {
 public:
  ScriptedTransport(const uint8_t* data, size_t size) {
    const size_t splits = size > 0 ? std::min<size_t>(data[0], size - 1) : 0;
    splits_ = data + (size > 0 ? 1 : 0);
    split_count_ = splits;
    body_ = splits_ + splits;
    body_len_ = size - (size > 0 ? 1 : 0) - splits;
  }

  int Read(std::shared_ptr<lumo::IOBuffer> buf, int buf_len,
           lumo::CompletionOnceCallback) override {
    if (body_pos_ >= body_len_) return 0;
    size_t want = static_cast<size_t>(buf_len);
    if (next_split_ < split_count_) {
      want = std::min<size_t>(want, splits_[next_split_++] + 1);
    }
    want = std::min(want, body_len_ - body_pos_);
    std::memcpy(buf->data(), body_ + body_pos_, want);
    body_pos_ += want;
    return static_cast<int>(want);
  }
  int Write(std::shared_ptr<lumo::IOBuffer>, int buf_len,
            lumo::CompletionOnceCallback) override {
    return buf_len;
  }
  int SetReceiveBufferSize(int) override { return lumo::OK; }
  int SetSendBufferSize(int) override { return lumo::OK; }
  int Connect(lumo::CompletionOnceCallback) override { return lumo::OK; }
  bool IsConnected() const override { return !disconnected_; }
  void Disconnect() override { disconnected_ = true; }
  int GetPeerAddress(lumo::IPEndPoint*) const override {
    return lumo::ERR_SOCKET_NOT_CONNECTED;
  }
  int GetLocalAddress(lumo::IPEndPoint*) const override {
    return lumo::ERR_SOCKET_NOT_CONNECTED;
  }

 private:
  const uint8_t* splits_ = nullptr;
  size_t split_count_ = 0;
  size_t next_split_ = 0;
  const uint8_t* body_ = nullptr;
  size_t body_len_ = 0;
  size_t body_pos_ = 0;
  bool disconnected_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<const lumo::TLSContext> context = [] {
    lumo::TLSClientConfig config;
    config.trust_system_store = false;
    return lumo::TLSContext::CreateClient(config);
  }();
  auto socket = lumo::TLSStreamSocket::CreateClient(
      std::make_unique<ScriptedTransport>(data, size),
      lumo::HostPortPair("tls.lumo.test", 443), context);
  const int rv = socket->Connect([](int) { std::abort(); });
  // The transport answers at once and ends, so the handshake cannot wait.
  if (rv == lumo::ERR_IO_PENDING || rv > 0) {
    std::fprintf(stderr, "handshake result %d\n", rv);
    std::abort();
  }
  if (rv == lumo::OK) {
    auto buf = std::make_shared<lumo::IOBufferWithSize>(4096);
    while (socket->Read(buf, 4096, [](int) { std::abort(); }) > 0) {
    }
  }
  return 0;
}
