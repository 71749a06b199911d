// The HTTP proxy socket's reply handling over arbitrary bytes in arbitrary
// read splits: a CONNECT or a whole NTLM exchange (with a fake NTLM client)
// against an in-memory transport that plays the input. Whatever the bytes,
// the handshake ends with one result, never hangs, never asks for more
// than it may, and a tunnel hands back exactly the bytes after the reply.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/net/http_proxy_client_socket.h"
#include "lumo/net/http_proxy_reply_internal.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/ntlm_client.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// Plays the proxy's side from the fuzz input: each read gets the next piece
// (its size taken from the input), then end of stream. Writes are taken
// whole. Everything completes at once.
class ScriptedTransport : public lumo::StreamSocket {
 public:
  ScriptedTransport(std::vector<std::string> pieces, std::string* received)
      : pieces_(std::move(pieces)), received_(received) {}

  int Read(std::shared_ptr<lumo::IOBuffer> buf, int buf_len,
           lumo::CompletionOnceCallback) override {
    Check(buf_len > 0 && buf_len <= 4096, "reads ask for 1..4096 bytes");
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) return 0;
    std::string& piece = pieces_[next_];
    const size_t n = std::min(piece.size(), static_cast<size_t>(buf_len));
    std::memcpy(buf->data(), piece.data(), n);
    piece.erase(0, n);
    return static_cast<int>(n);
  }
  int Write(std::shared_ptr<lumo::IOBuffer> buf, int buf_len,
            lumo::CompletionOnceCallback) override {
    Check(buf_len > 0, "writes carry bytes");
    received_->append(buf->data(), buf_len);
    return buf_len;
  }
  int SetReceiveBufferSize(int) override { return lumo::OK; }
  int SetSendBufferSize(int) override { return lumo::OK; }
  int Connect(lumo::CompletionOnceCallback) override { return lumo::OK; }
  bool IsConnected() const override { return true; }
  void Disconnect() override {}
  int GetPeerAddress(lumo::IPEndPoint*) const override {
    return lumo::ERR_SOCKET_NOT_CONNECTED;
  }
  int GetLocalAddress(lumo::IPEndPoint*) const override {
    return lumo::ERR_SOCKET_NOT_CONNECTED;
  }

  // The bytes not yet read.
  std::string Rest() const {
    std::string rest;
    for (size_t i = next_; i < pieces_.size(); ++i) rest += pieces_[i];
    return rest;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  std::string* received_;
};

class FakeNtlmClient : public lumo::NtlmClient {
 public:
  int AcquireCredentials(const std::string&, const std::string&,
                         const std::string&, const std::string&) override {
    return 0;
  }
  bool GenerateNegotiateToken(std::string* token) override {
    *token = "NEGOTIATE";
    return true;
  }
  bool GenerateAuthenticateToken(const std::string& challenge,
                                 std::string* token) override {
    if (challenge.size() > 512) return false;
    *token = "AUTH" + challenge;
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The pure parsers over the raw input.
  lumo::internal::ParseReplyStatusCode(input);
  std::string_view token;
  if (lumo::internal::FindNtlmChallenge(input, &token)) {
    Check(token.data() >= input.data() &&
              token.data() + token.size() <= input.data() + input.size(),
          "the challenge lies inside the head");
  }
  lumo::internal::ParseReplyBodyLength(input);
  const size_t end = lumo::internal::FindReplyHeadersEnd(input);
  Check(end == std::string_view::npos || (end >= 4 && end <= size),
        "the head ends inside the data");

  if (size < 1) return 0;
  const bool ntlm = data[0] & 1;
  // Pieces: a two-byte size, then that many bytes (or what is left).
  std::vector<std::string> pieces;
  size_t pos = 1;
  while (pos < size) {
    size_t piece = data[pos];
    if (pos + 1 < size) piece = piece * 256 + data[pos + 1];
    pos += 2;
    piece = std::min(piece % 6000 + 1, size - std::min(pos, size));
    if (pos >= size) break;
    pieces.emplace_back(input.substr(pos, piece));
    pos += piece;
  }

  std::string sent;
  auto transport = std::make_unique<ScriptedTransport>(pieces, &sent);
  ScriptedTransport* raw = transport.get();
  const lumo::ProxyServer proxy(lumo::ProxyServer::SCHEME_HTTP,
                                lumo::HostPortPair("127.0.0.1", 3128),
                                lumo::ProxyAuth{"user", "pass"});
  lumo::HttpProxyClientSocket socket(std::move(transport),
                                     lumo::HostPortPair("dest", 443), proxy,
                                     std::make_unique<FakeNtlmClient>());
  bool called = false;
  auto callback = [&called](int) { called = true; };
  const int rv =
      ntlm ? socket.RestartWithNTLMAuth(callback) : socket.Connect(callback);
  Check(rv != lumo::ERR_IO_PENDING, "a transport that never waits finishes");
  Check(!called, "a result given at once runs no callback");
  Check(sent.rfind("CONNECT dest:443 HTTP/1.1\r\n", 0) == 0,
        "the first request is a CONNECT");
  if (rv == lumo::OK) {
    Check(socket.IsConnected(), "a tunnel is connected");
    // The bytes the tunnel returns are the input's, after the last head.
    std::string tunnel;
    auto buf = std::make_shared<lumo::IOBuffer>(4096);
    for (;;) {
      const int n = socket.Read(buf, 4096, [](int) {});
      Check(n >= 0 && n <= 4096, "tunnel reads finish at once");
      if (n == 0) break;
      tunnel.append(buf->data(), n);
    }
    Check(raw->Rest().empty(), "the tunnel reads the transport to the end");
    std::string all;
    for (const std::string& piece : pieces) all += piece;
    Check(
        all.size() >= tunnel.size() &&
            all.compare(all.size() - tunnel.size(), tunnel.size(), tunnel) == 0,
        "tunnel bytes are the last bytes the proxy sent");
  } else {
    auto buf = std::make_shared<lumo::IOBuffer>(1);
    Check(socket.Read(buf, 1, [](int) {}) == lumo::ERR_TUNNEL_CONNECTION_FAILED,
          "no reads through a failed tunnel");
  }
  return 0;
}
