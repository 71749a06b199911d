#include "lumo/net/http_proxy_client_socket.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "lumo/base/logging.h"
#include "lumo/crypto/base64.h"
#include "lumo/net/host_text_internal.h"
#include "lumo/net/http_proxy_reply_internal.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// Each reply is read in pieces of at most this many bytes.
constexpr int kReadSize = 4096;

// The fixed tail of every CONNECT request.
constexpr std::string_view kRequestTail =
    "Accept: */*\r\nContent-Type: text/html\r\n"
    "Proxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n";

bool IsAuthChallengeCode(int code) { return code == 401 || code == 407; }

}  // namespace

HttpProxyClientSocket::HttpProxyClientSocket(
    std::unique_ptr<StreamSocket> transport, const HostPortPair& endpoint,
    const ProxyServer& proxy_server)
    : transport_(std::move(transport)),
      endpoint_(endpoint),
      proxy_server_(proxy_server) {}

// ntlm_client_given_ is set even when the pointer is null, so DoNTLMInit reports a failure for
// null instead of creating the system's client.
HttpProxyClientSocket::HttpProxyClientSocket(
    std::unique_ptr<StreamSocket> transport, const HostPortPair& endpoint,
    const ProxyServer& proxy_server, std::unique_ptr<NtlmClient> ntlm_client)
    : transport_(std::move(transport)),
      endpoint_(endpoint),
      proxy_server_(proxy_server),
      ntlm_client_given_(true),
      ntlm_client_(std::move(ntlm_client)) {}

// Disconnect comes first so that the transport is closed and the pending callback dropped before
// the members go away.
HttpProxyClientSocket::~HttpProxyClientSocket() {
  Disconnect();
  WipeSecrets();
}

int HttpProxyClientSocket::Connect(CompletionOnceCallback callback) {
  if (CheckDone()) return OK;
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  next_state_ = STATE_SEND_REQUEST;
  const int rv = DoLoop(OK);
  // The callback is kept only for a pending result. When the loop finishes at once, the return
  // value is the sole report and the callback never runs.
  if (rv == ERR_IO_PENDING) user_callback_ = std::move(callback);
  return rv;
}

int HttpProxyClientSocket::RestartWithNTLMAuth(
    CompletionOnceCallback callback) {
  LUMO_LOG(2, "restart with ntlm auth in win os platform");
  if (CheckDone()) return OK;
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  next_state_ = STATE_NTLM_INIT;
  // Stays set for the life of the socket; DoReadHeadersComplete reads it to choose the error for a
  // 401 or 407.
  ntlm_mode_ = true;
  const int rv = DoLoop(OK);
  if (rv == ERR_IO_PENDING) user_callback_ = std::move(callback);
  return rv;
}

// The transport object itself is kept, only closed. Leaving STATE_DONE makes Read and Write refuse
// from here on, and unread tunnel bytes are dropped.
void HttpProxyClientSocket::Disconnect() {
  if (transport_) transport_->Disconnect();
  next_state_ = STATE_NONE;
  user_callback_ = nullptr;
  io_buffer_.reset();
  internal::SecureZeroString(&buffer_);
  tunnel_leftover_.clear();
}

bool HttpProxyClientSocket::IsConnected() const {
  return CheckDone() && transport_ && transport_->IsConnected();
}

int HttpProxyClientSocket::Read(std::shared_ptr<IOBuffer> buf, int buf_len,
                                CompletionOnceCallback callback) {
  if (!CheckDone()) return ERR_TUNNEL_CONNECTION_FAILED;
  // Leftover bytes precede anything still in the transport, so they are handed out first and
  // without the callback. With 10 bytes left and a buf_len of 4, this returns 4 and keeps 6 for
  // the next call; the transport is read only once none remain.
  if (!tunnel_leftover_.empty() && buf_len > 0 && buf && buf->data()) {
    const size_t n =
        std::min(tunnel_leftover_.size(), static_cast<size_t>(buf_len));
    std::memcpy(buf->data(), tunnel_leftover_.data(), n);
    tunnel_leftover_.erase(0, n);
    return static_cast<int>(n);
  }
  // No null check is needed: STATE_DONE is reachable only with a transport, and transport_ is not
  // reset afterwards.
  return transport_->Read(std::move(buf), buf_len, std::move(callback));
}

int HttpProxyClientSocket::Write(std::shared_ptr<IOBuffer> buf, int buf_len,
                                 CompletionOnceCallback callback) {
  // Before the tunnel is up the caller's bytes would land in the middle of
  // the handshake.
  if (!CheckDone()) return ERR_TUNNEL_CONNECTION_FAILED;
  return transport_->Write(std::move(buf), buf_len, std::move(callback));
}

int HttpProxyClientSocket::GetPeerAddress(IPEndPoint* address) const {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->GetPeerAddress(address);
}

int HttpProxyClientSocket::GetLocalAddress(IPEndPoint* address) const {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->GetLocalAddress(address);
}

int HttpProxyClientSocket::SetReceiveBufferSize(int size) {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->SetReceiveBufferSize(size);
}

int HttpProxyClientSocket::SetSendBufferSize(int size) {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->SetSendBufferSize(size);
}

// `result` is the outcome of the I/O that just ended, and each Complete step receives it through
// `rv`. A write that returns 120 at once goes straight into its Complete step; one that returns
// ERR_IO_PENDING leaves the loop, and OnIOComplete(120) later resumes at that same step.
int HttpProxyClientSocket::DoLoop(int result) {
  int rv = result;
  do {
    const int state = next_state_;
    // Cleared before the step runs, so a step that returns an error without naming a next state
    // ends the loop.
    next_state_ = STATE_NONE;
    switch (state) {
      case STATE_SEND_REQUEST:
        rv = DoSendRequest();
        break;
      case STATE_SEND_REQUEST_COMPLETE:
        rv = DoSendRequestComplete(rv);
        break;
      case STATE_READ_HEADERS:
        rv = DoReadHeaders();
        break;
      case STATE_READ_HEADERS_COMPLETE:
        rv = DoReadHeadersComplete(rv);
        break;
      case STATE_NTLM_INIT:
        rv = DoNTLMInit();
        break;
      case STATE_NTLM_WRITE:
        rv = DoNTLMWrite();
        break;
      case STATE_NTLM_WRITE_COMPLETE:
        rv = DoNTLMWriteComplete(rv);
        break;
      case STATE_NTLM_READ:
        rv = DoNTLMRead();
        break;
      case STATE_NTLM_READ_COMPLETE:
        rv = DoNTLMReadComplete(rv);
        break;
      case STATE_NTLM_WRITE_TOKEN:
        rv = DoNTLMWriteToken();
        break;
      case STATE_NTLM_WRITE_TOKEN_COMPLETE:
        rv = DoNTLMWriteTokenComplete(rv);
        break;
      case STATE_NTLM_READ_RESULT:
        rv = DoNTLMReadResult();
        break;
      case STATE_NTLM_READ_RESULT_COMPLETE:
        rv = DoNTLMReadResultComplete(rv);
        break;
      case STATE_DONE:
        // Puts back what was cleared above; otherwise the tunnel would count as closed.
        next_state_ = STATE_DONE;
        break;
      // Also taken when the loop is entered in STATE_NONE, as after Disconnect; user_callback_ is
      // empty then, so DoCallback has nothing to run.
      default:
        return ERR_UNEXPECTED;
    }
  } while (rv != ERR_IO_PENDING && next_state_ != STATE_NONE &&
           next_state_ != STATE_DONE);
  return rv;
}

void HttpProxyClientSocket::OnIOComplete(int result) {
  const int rv = DoLoop(result);
  if (rv != ERR_IO_PENDING) DoCallback(rv);
}

void HttpProxyClientSocket::DoCallback(int result) {
  // The callback may destroy this socket.
  CompletionOnceCallback callback = std::move(user_callback_);
  // Emptied before the call, so a callback that starts a new Connect does not have its newly
  // stored callback erased.
  user_callback_ = nullptr;
  if (callback) std::move(callback)(result);
}

bool HttpProxyClientSocket::CheckDestination() {
  const internal::ParsedHostText parsed =
      internal::ParseHostText(endpoint_.host());
  if (parsed.kind == internal::HostTextKind::kInvalid) {
    LUMO_LOG(0, "http proxy destination host refused:{}",
             internal::HostTextForLog(endpoint_.host()));
    failure_reason_ = ProxyFailureReason::kInvalidDestination;
    return false;
  }
  // "host:port", with an IPv6 address in brackets (RFC 9110's
  // authority form), else the colons of the address and the port's would
  // run together.
  const std::string host =
      internal::CanonicalHostText(endpoint_.host(), parsed);
  const std::string port = std::to_string(endpoint_.port());
  destination_text_.clear();
  if (parsed.kind == internal::HostTextKind::kIPv6) {
    destination_text_.append("[").append(host).append("]");
  } else {
    destination_text_.append(host);
  }
  destination_text_.append(":").append(port);
  return true;
}

void HttpProxyClientSocket::BuildRequest(std::string_view auth_scheme,
                                         std::string_view credential) {
  // The request is written straight into `buffer_`, sized once, so that no
  // formatting temporary or outgrown buffer keeps a piece of the
  // credential.
  std::string encoded;
  if (!auth_scheme.empty()) {
    Base64Encode(reinterpret_cast<const uint8_t*>(credential.data()),
                 static_cast<unsigned int>(credential.size()), &encoded);
  }
  constexpr std::string_view kConnect = "CONNECT ";
  constexpr std::string_view kVersion = " HTTP/1.1\r\nHost: ";
  constexpr std::string_view kAuthorization = "Proxy-Authorization: ";
  constexpr std::string_view kLineEnd = "\r\n";
  size_t size = kConnect.size() + 2 * destination_text_.size() +
                kVersion.size() + kLineEnd.size() + kRequestTail.size();
  if (!auth_scheme.empty()) {
    size += kAuthorization.size() + auth_scheme.size() + 1 + encoded.size() +
            kLineEnd.size();
  }
  internal::SecureZeroString(&buffer_);
  buffer_.reserve(size);
  buffer_.append(kConnect)
      .append(destination_text_)
      .append(kVersion)
      .append(destination_text_)
      .append(kLineEnd);
  if (!auth_scheme.empty()) {
    buffer_.append(kAuthorization)
        .append(auth_scheme)
        .append(" ")
        .append(encoded)
        .append(kLineEnd);
  }
  buffer_.append(kRequestTail);
  internal::SecureZeroString(&encoded);
}

int HttpProxyClientSocket::Fail(int result, ProxyFailureReason reason) {
  failure_reason_ = reason;
  return result;
}

void HttpProxyClientSocket::WipeSecrets() {
  internal::SecureZeroString(&buffer_);
  internal::WipeProxyPassword(&proxy_server_);
}

int HttpProxyClientSocket::WriteBuffer(int complete_state) {
  next_state_ = complete_state;
  const int unsent = static_cast<int>(buffer_.size()) - bytes_sent_;
  auto io_buffer = std::make_shared<internal::WipingIOBuffer>(unsent);
  std::memcpy(io_buffer->data(), buffer_.data() + bytes_sent_, unsent);
  io_buffer_ = io_buffer;
  return transport_->Write(io_buffer_, unsent,
                           [this](int result) { OnIOComplete(result); });
}

int HttpProxyClientSocket::WriteBufferComplete(int result, int write_state,
                                               int read_state,
                                               const char* failure_message) {
  io_buffer_.reset();
  if (result < 0) {
    LUMO_LOG(0, "{}:{}", failure_message, result);
    return Fail(result, ProxyFailureReason::kConnectionLost);
  }
  bytes_sent_ += result;
  if (bytes_sent_ < static_cast<int>(buffer_.size())) {
    next_state_ = write_state;
    return OK;
  }
  internal::SecureZeroString(&buffer_);
  bytes_received_ = 0;
  reply_headers_size_ = 0;
  next_state_ = read_state;
  return OK;
}

int HttpProxyClientSocket::ReadReply(int complete_state) {
  next_state_ = complete_state;
  int size = kReadSize;
  // While a body is being skipped, a read never asks for more than what remains of it, so the
  // count cannot go below zero. A remainder of 10000 bytes is read as at most 4096, 4096 and 1808.
  if (body_bytes_to_discard_ > 0 && body_bytes_to_discard_ < size) {
    size = static_cast<int>(body_bytes_to_discard_);
  }
  io_buffer_ = std::make_shared<IOBuffer>(size);
  return transport_->Read(io_buffer_, size,
                          [this](int result) { OnIOComplete(result); });
}

HttpProxyClientSocket::ReplyProgress HttpProxyClientSocket::TakeReplyBytes(
    int result) {
  // Taken before the append to mark where the new bytes start. If 100 bytes were held and ended in
  // "\r\n\r", the search starts at 97 and sees the end that the next "\n" completes. `result` must
  // be positive, which the callers check first.
  const size_t old_size = buffer_.size();
  buffer_.append(io_buffer_->data(), static_cast<size_t>(result));
  io_buffer_.reset();
  bytes_received_ += result;
  // The end may straddle the previous read: look back three bytes.
  const size_t end =
      internal::FindReplyHeadersEnd(buffer_, old_size >= 3 ? old_size - 3 : 0);
  if (end == std::string::npos) {
    // Exactly 16384 bytes without an end may still go on; 16385 may not.
    return buffer_.size() > static_cast<size_t>(kMaxReplyHeadersSize)
               ? ReplyProgress::kTooLong
               : ReplyProgress::kNeedMore;
  }
  // One read can both cross the cap and bring the end. With 16000 bytes held and 4096 more read, a
  // head ending at 18000 is refused, while one ending at 16000 passes even though body bytes push
  // the buffer over the cap.
  if (end > static_cast<size_t>(kMaxReplyHeadersSize)) {
    return ReplyProgress::kTooLong;
  }
  reply_headers_size_ = end;
  return ReplyProgress::kComplete;
}

bool HttpProxyClientSocket::TakeReply(int result, int read_again_state,
                                      int* rv) {
  switch (TakeReplyBytes(result)) {
    case ReplyProgress::kNeedMore:
      next_state_ = read_again_state;
      *rv = OK;
      return false;
    case ReplyProgress::kTooLong:
      LUMO_LOG(0, "http proxy reply headers too long:{}", buffer_.size());
      *rv = Fail(ERR_TUNNEL_CONNECTION_FAILED,
                 ProxyFailureReason::kProtocolError);
      return false;
    case ReplyProgress::kComplete:
      break;
  }
  return true;
}

int HttpProxyClientSocket::EnterTunnel() {
  // Copied out before buffer_ is cleared. If 150 bytes arrived and the head takes 120, the last 30
  // belong to the tunnel and would otherwise be lost.
  tunnel_leftover_ = buffer_.substr(reply_headers_size_);
  buffer_.clear();
  next_state_ = STATE_DONE;
  return OK;
}

int HttpProxyClientSocket::DoSendRequest() {
  if (buffer_.empty()) {
    if (!CheckDestination()) return ERR_TUNNEL_CONNECTION_FAILED;
    const ProxyAuth& auth = proxy_server_.proxy_auth();
    if (auth.username.empty()) {
      BuildRequest({}, {});
    } else {
      // "user:password", in a buffer of its own that is wiped at once.
      std::string user_pass;
      user_pass.reserve(auth.username.size() + 1 + auth.password.size());
      user_pass.append(auth.username).append(":").append(auth.password);
      BuildRequest("Basic", user_pass);
      internal::SecureZeroString(&user_pass);
    }
    // The request now carries the only copy this socket still needs.
    internal::WipeProxyPassword(&proxy_server_);
    bytes_sent_ = 0;
  }
  return WriteBuffer(STATE_SEND_REQUEST_COMPLETE);
}

int HttpProxyClientSocket::DoSendRequestComplete(int result) {
  return WriteBufferComplete(result, STATE_SEND_REQUEST, STATE_READ_HEADERS,
                             "http proxy send request failed");
}

int HttpProxyClientSocket::DoReadHeaders() {
  return ReadReply(STATE_READ_HEADERS_COMPLETE);
}

int HttpProxyClientSocket::DoReadHeadersComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "http proxy read failed:{}", result);
    return Fail(result, ProxyFailureReason::kConnectionLost);
  }
  if (result == 0) {
    LUMO_LOG(0, "server closed http proxy socket");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kConnectionLost);
  }
  int rv = OK;
  if (!TakeReply(result, STATE_READ_HEADERS, &rv)) return rv;
  const int code = internal::ParseReplyStatusCode(buffer_);
  LUMO_LOG(2, "http proxy reply code:{}", code);
  if (code == 200) return EnterTunnel();
  buffer_.clear();
  if (IsAuthChallengeCode(code)) {
    failure_reason_ = ProxyFailureReason::kAuthenticationRefused;
    if (ntlm_mode_) {
      LUMO_LOG(0, "http proxy retry with ntlm auth failed:{}", code);
      return ERR_TUNNEL_CONNECTION_FAILED;
    }
    LUMO_LOG(0, "http proxy auth failed, try to use ntlm auth:{}", code);
    return ERR_NETWORK_ACCESS_DENIED;
  }
  LUMO_LOG(0, "http proxy failed:{}", code);
  // No status line at all is not a refusal but a reply out of protocol.
  return Fail(ERR_TUNNEL_CONNECTION_FAILED,
              code == 0 ? ProxyFailureReason::kProtocolError
                        : ProxyFailureReason::kDestinationRefused);
}

int HttpProxyClientSocket::DoNTLMInit() {
  if (!CheckDestination()) return ERR_TUNNEL_CONNECTION_FAILED;
  if (!ntlm_client_given_) ntlm_client_ = NtlmClient::Create();
  // The proxy asked for authentication this client cannot give.
  if (!ntlm_client_) {
    LUMO_LOG(0, "InitSecurityInterface failed");
    return Fail(ERR_FAILED, ProxyFailureReason::kAuthenticationRefused);
  }
  // The domain is the destination's host text, as the Windows client has
  // always sent it.
  const ProxyAuth& auth = proxy_server_.proxy_auth();
  const int status = ntlm_client_->AcquireCredentials(
      endpoint_.host(), auth.username, auth.password,
      proxy_server_.host_port_pair().host());
  // The credentials hold what they need; the password copy goes.
  internal::WipeProxyPassword(&proxy_server_);
  if (status != 0) {
    LUMO_LOG(0, "AcquireCredentials failed:{}", status);
    return Fail(ERR_FAILED, ProxyFailureReason::kAuthenticationRefused);
  }
  next_state_ = STATE_NTLM_WRITE;
  return OK;
}

int HttpProxyClientSocket::DoNTLMWrite() {
  if (buffer_.empty()) {
    std::string token;
    if (!ntlm_client_->GenerateNegotiateToken(&token)) {
      return Fail(ERR_FAILED, ProxyFailureReason::kLocalFailure);
    }
    BuildRequest("NTLM", token);
    bytes_sent_ = 0;
  }
  return WriteBuffer(STATE_NTLM_WRITE_COMPLETE);
}

int HttpProxyClientSocket::DoNTLMWriteComplete(int result) {
  // Makes the next read start by parsing a reply head, not by skipping a body.
  body_bytes_to_discard_ = 0;
  return WriteBufferComplete(result, STATE_NTLM_WRITE, STATE_NTLM_READ,
                             "ntlm write failed");
}

int HttpProxyClientSocket::DoNTLMRead() {
  return ReadReply(STATE_NTLM_READ_COMPLETE);
}

int HttpProxyClientSocket::DoNTLMReadComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "ntlm read failed:{}", result);
    return Fail(result, ProxyFailureReason::kConnectionLost);
  }
  if (result == 0) {
    LUMO_LOG(0, "server closed http proxy socket(ntlm)");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kConnectionLost);
  }
  if (body_bytes_to_discard_ > 0) {
    // The body of the challenge reply, read only to keep the connection.
    io_buffer_.reset();
    body_bytes_to_discard_ -= result;
    next_state_ =
        body_bytes_to_discard_ > 0 ? STATE_NTLM_READ : STATE_NTLM_WRITE_TOKEN;
    return OK;
  }
  int rv = OK;
  if (!TakeReply(result, STATE_NTLM_READ, &rv)) return rv;
  const std::string_view head(buffer_.data(), reply_headers_size_);
  // A proxy that remembers this client may open the tunnel at once.
  if (internal::ParseReplyStatusCode(head) == 200) {
    LUMO_LOG(2, "ntlm reply code:{}", 200);
    return EnterTunnel();
  }
  std::string_view token;
  if (!internal::FindNtlmChallenge(head, &token)) {
    LUMO_LOG(0, "ntlm auth read token failed");
    // A 401/407 without an NTLM challenge: the proxy will not take NTLM,
    // or not these credentials.
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                IsAuthChallengeCode(internal::ParseReplyStatusCode(head))
                    ? ProxyFailureReason::kAuthenticationRefused
                    : ProxyFailureReason::kProtocolError);
  }
  if (!Base64Decode(reinterpret_cast<const uint8_t*>(token.data()),
                    static_cast<unsigned int>(token.size()), &challenge_)) {
    LUMO_LOG(0, "ntlm auth base64 decode failed");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kProtocolError);
  }
  // The challenge comes on a kept-alive connection, often with a body: it
  // must be read away, or the next reply would be parsed from it.
  const internal::ReplyBodyLength body = internal::ParseReplyBodyLength(head);
  if (body.chunked || !body.valid || body.length > kMaxDiscardedBodySize) {
    LUMO_LOG(0, "ntlm challenge reply body unreadable, length:{}", body.length);
    return Fail(ERR_TUNNEL_CONNECTION_FAILED,
                ProxyFailureReason::kProtocolError);
  }
  const int64_t already = buffer_.size() - reply_headers_size_;
  body_bytes_to_discard_ = body.length > already ? body.length - already : 0;
  buffer_.clear();
  next_state_ =
      body_bytes_to_discard_ > 0 ? STATE_NTLM_READ : STATE_NTLM_WRITE_TOKEN;
  return OK;
}

int HttpProxyClientSocket::DoNTLMWriteToken() {
  if (buffer_.empty()) {
    std::string token;
    if (!ntlm_client_->GenerateAuthenticateToken(challenge_, &token)) {
      internal::SecureZeroString(&token);
      return Fail(ERR_FAILED, ProxyFailureReason::kLocalFailure);
    }
    BuildRequest("NTLM", token);
    internal::SecureZeroString(&token);
    bytes_sent_ = 0;
  }
  return WriteBuffer(STATE_NTLM_WRITE_TOKEN_COMPLETE);
}

int HttpProxyClientSocket::DoNTLMWriteTokenComplete(int result) {
  return WriteBufferComplete(result, STATE_NTLM_WRITE_TOKEN,
                             STATE_NTLM_READ_RESULT, "ntlm write token failed");
}

int HttpProxyClientSocket::DoNTLMReadResult() {
  return ReadReply(STATE_NTLM_READ_RESULT_COMPLETE);
}

int HttpProxyClientSocket::DoNTLMReadResultComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "ntlm read result failed:{}", result);
    return Fail(result, ProxyFailureReason::kConnectionLost);
  }
  if (result == 0) {
    LUMO_LOG(0, "server closed http proxy socket(ntlm read result)");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kConnectionLost);
  }
  int rv = OK;
  if (!TakeReply(result, STATE_NTLM_READ_RESULT, &rv)) return rv;
  const int code = internal::ParseReplyStatusCode(buffer_);
  LUMO_LOG(2, "ntlm reply code:{}", code);
  if (code == 200) return EnterTunnel();
  buffer_.clear();
  return Fail(ERR_TUNNEL_CONNECTION_FAILED,
              IsAuthChallengeCode(code)
                  ? ProxyFailureReason::kAuthenticationRefused
                  : ProxyFailureReason::kDestinationRefused);
}

}  // namespace lumo
