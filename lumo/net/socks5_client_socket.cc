#include "lumo/net/socks5_client_socket.h"

#include <algorithm>
#include <utility>

#include "lumo/base/logging.h"
#include "lumo/net/host_text_internal.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

constexpr char kSOCKS5Version = 0x05;
constexpr char kMethodNoAuth = 0x00;
constexpr char kMethodUserPass = 0x02;
// RFC 1928's answer when none of the offered methods is acceptable.
constexpr char kMethodNoneAcceptable = static_cast<char>(0xff);
constexpr char kUserPassVersion = 0x01;
constexpr char kCommandConnect = 0x01;
constexpr char kAddressTypeIPv4 = 0x01;
constexpr char kAddressTypeDomain = 0x03;
constexpr char kAddressTypeIPv6 = 0x04;

// Every length in the requests is one byte.
constexpr size_t kMaxFieldLength = 255;

// The fixed replies and the fixed head of the CONNECT reply.
constexpr int kGreetReplySize = 2;
constexpr int kAuthNegoReplySize = 2;
// Version, reply code, reserved byte, address type and the first address byte. For a domain name
// that last byte is its length, so five bytes are enough to work out the size of any reply.
constexpr int kHandshakeReplyHeadSize = 5;

}  // namespace

SOCKS5ClientSocket::SOCKS5ClientSocket(std::unique_ptr<StreamSocket> transport,
                                       const HostPortPair& destination,
                                       const ProxyServer& proxy_server)
    : transport_(std::move(transport)),
      destination_(destination),
      proxy_server_(proxy_server) {}

SOCKS5ClientSocket::~SOCKS5ClientSocket() {
  Disconnect();
  internal::SecureZeroString(&buffer_);
}

int SOCKS5ClientSocket::Connect(CompletionOnceCallback callback) {
  if (completed_handshake_) return OK;
  // A second handshake would interleave its bytes with the first one's.
  if (next_state_ != STATE_NONE || user_callback_) return ERR_UNEXPECTED;
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  next_state_ = STATE_GREET_WRITE;
  failure_reason_ = ProxyFailureReason::kNone;
  internal::SecureZeroString(&buffer_);
  const int rv = DoLoop(OK);
  if (rv == ERR_IO_PENDING) user_callback_ = std::move(callback);
  return rv;
}

void SOCKS5ClientSocket::Disconnect() {
  completed_handshake_ = false;
  if (transport_) transport_->Disconnect();
  next_state_ = STATE_NONE;
  user_callback_ = nullptr;
  read_callback_ = nullptr;
  write_callback_ = nullptr;
  handshake_buf_.reset();
  internal::SecureZeroString(&buffer_);
}

bool SOCKS5ClientSocket::IsConnected() const {
  return completed_handshake_ && transport_ && transport_->IsConnected();
}

int SOCKS5ClientSocket::Read(std::shared_ptr<IOBuffer> buf, int buf_len,
                             CompletionOnceCallback callback) {
  if (!completed_handshake_) return ERR_SOCKET_NOT_CONNECTED;
  // The slot holds the pending read's callback; a second read would take
  // it over.
  if (read_callback_) return ERR_UNEXPECTED;
  // Filled before the transport is called, since the completion lambda takes the callback from
  // this slot.
  read_callback_ = std::move(callback);
  const int rv = transport_->Read(std::move(buf), buf_len, [this](int result) {
    OnReadWriteComplete(result, &read_callback_);
  });
  // An immediate result is delivered by the return value, so the callback is dropped unrun and the
  // slot is free for the next read.
  if (rv != ERR_IO_PENDING) read_callback_ = nullptr;
  return rv;
}

// Works like Read but with its own slot, so one write can be pending alongside one read.
int SOCKS5ClientSocket::Write(std::shared_ptr<IOBuffer> buf, int buf_len,
                              CompletionOnceCallback callback) {
  if (!completed_handshake_) return ERR_SOCKET_NOT_CONNECTED;
  if (write_callback_) return ERR_UNEXPECTED;
  write_callback_ = std::move(callback);
  const int rv = transport_->Write(std::move(buf), buf_len, [this](int result) {
    OnReadWriteComplete(result, &write_callback_);
  });
  if (rv != ERR_IO_PENDING) write_callback_ = nullptr;
  return rv;
}

int SOCKS5ClientSocket::GetPeerAddress(IPEndPoint* address) const {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->GetPeerAddress(address);
}

int SOCKS5ClientSocket::GetLocalAddress(IPEndPoint* address) const {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->GetLocalAddress(address);
}

int SOCKS5ClientSocket::SetReceiveBufferSize(int size) {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->SetReceiveBufferSize(size);
}

int SOCKS5ClientSocket::SetSendBufferSize(int size) {
  if (!transport_) return ERR_SOCKET_NOT_CONNECTED;
  return transport_->SetSendBufferSize(size);
}

// Feeds the return value of one step to the next until a step is pending or sets no following
// state. For example, a greeting sent at once returns 3, DoGreetWriteComplete receives that 3, and
// it returns OK with STATE_GREET_READ set. The value left at the end is the outcome of the
// handshake.
int SOCKS5ClientSocket::DoLoop(int result) {
  int rv = result;
  do {
    const int state = next_state_;
    // Cleared before the step runs, so a step that returns an error without naming a successor
    // ends the loop, and a later Connect finds the machine idle.
    next_state_ = STATE_NONE;
    switch (state) {
      case STATE_GREET_WRITE:
        rv = DoGreetWrite();
        break;
      case STATE_GREET_WRITE_COMPLETE:
        rv = DoGreetWriteComplete(rv);
        break;
      case STATE_GREET_READ:
        rv = DoGreetRead();
        break;
      case STATE_GREET_READ_COMPLETE:
        rv = DoGreetReadComplete(rv);
        break;
      case STATE_AUTH_NEGO_WRITE:
        rv = DoAuthNegoWrite();
        break;
      case STATE_AUTH_NEGO_WRITE_COMPLETE:
        rv = DoAuthNegoWriteComplete(rv);
        break;
      case STATE_AUTH_NEGO_READ:
        rv = DoAuthNegoRead();
        break;
      case STATE_AUTH_NEGO_READ_COMPLETE:
        rv = DoAuthNegoReadComplete(rv);
        break;
      case STATE_HANDSHAKE_WRITE:
        rv = DoHandshakeWrite();
        break;
      case STATE_HANDSHAKE_WRITE_COMPLETE:
        rv = DoHandshakeWriteComplete(rv);
        break;
      case STATE_HANDSHAKE_READ:
        rv = DoHandshakeRead();
        break;
      case STATE_HANDSHAKE_READ_COMPLETE:
        rv = DoHandshakeReadComplete(rv);
        break;
      default:
        rv = ERR_UNEXPECTED;
        break;
    }
  } while (rv != ERR_IO_PENDING && next_state_ != STATE_NONE);
  return rv;
}

// The pending step had already set its completion state, so the loop resumes there with the
// transport's result.
void SOCKS5ClientSocket::OnIOComplete(int result) {
  const int rv = DoLoop(result);
  if (rv != ERR_IO_PENDING) DoCallback(rv);
}

int SOCKS5ClientSocket::Fail(int result, ProxyFailureReason reason) {
  failure_reason_ = reason;
  return result;
}

int SOCKS5ClientSocket::FailIO(int result) {
  return Fail(result, ProxyFailureReason::kConnectionLost);
}

void SOCKS5ClientSocket::DoCallback(int result) {
  // The member is emptied before the call, so the callback may call Connect again without being
  // refused as a second pending one.
  CompletionOnceCallback callback = std::exchange(user_callback_, nullptr);
  // The callee may destroy this socket: nothing of it is touched after.
  if (callback) std::move(callback)(result);
}

void SOCKS5ClientSocket::OnReadWriteComplete(int result,
                                             CompletionOnceCallback* slot) {
  // Emptying the slot first lets the callback start the next read or write from inside itself, and
  // the local copy stays valid if the callback destroys the socket.
  CompletionOnceCallback callback = std::exchange(*slot, nullptr);
  if (callback) std::move(callback)(result);
}

int SOCKS5ClientSocket::WriteBufferRest() {
  const int remaining = static_cast<int>(buffer_.size()) - bytes_sent_;
  // The request may carry the password.
  handshake_buf_ = std::make_shared<internal::WipingIOBuffer>(remaining);
  std::copy(buffer_.begin() + bytes_sent_, buffer_.end(),
            handshake_buf_->data());
  return transport_->Write(handshake_buf_, remaining,
                           [this](int result) { OnIOComplete(result); });
}

int SOCKS5ClientSocket::ReadReplyRest() {
  // Positive in each use, because a read step is entered only while the reply is still short.
  // Asking for no more than this keeps tunnelled bytes out of the handshake.
  const int missing = read_header_size_ - bytes_received_;
  handshake_buf_ = std::make_shared<IOBuffer>(missing);
  return transport_->Read(handshake_buf_, missing,
                          [this](int result) { OnIOComplete(result); });
}

int SOCKS5ClientSocket::OnMessageWritten(int result, State write_state,
                                         State next) {
  bytes_sent_ += result;
  if (bytes_sent_ < static_cast<int>(buffer_.size())) {
    next_state_ = write_state;
    return OK;
  }
  internal::SecureZeroString(&buffer_);
  handshake_buf_.reset();
  next_state_ = next;
  return OK;
}

// `result` must be a positive count; the callers have already returned on errors and on end of
// stream.
void SOCKS5ClientSocket::AppendReadBytes(int result) {
  buffer_.append(handshake_buf_->data(), result);
  bytes_received_ += result;
  handshake_buf_.reset();
}

int SOCKS5ClientSocket::DoGreetWrite() {
  const std::string& host = destination_.host();
  if (host.size() > kMaxFieldLength) {
    LUMO_LOG(0, "socks5 proxy host size is more than 255, size:{}",
             host.size());
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kInvalidDestination);
  }
  // Nothing the request cannot carry, and no text the proxy might read as
  // another address than the one the rest of the library would.
  const internal::ParsedHostText parsed = internal::ParseHostText(host);
  if (parsed.kind == internal::HostTextKind::kInvalid) {
    LUMO_LOG(0, "socks5 proxy destination host refused:{}",
             internal::HostTextForLog(host));
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kInvalidDestination);
  }
  destination_text_ = internal::CanonicalHostText(host, parsed);
  // RFC 1929 gives each a one-byte length; a longer one could only be sent
  // with a length that disagrees with its bytes.
  const ProxyAuth& auth = proxy_server_.proxy_auth();
  if (auth.username.size() > kMaxFieldLength ||
      auth.password.size() > kMaxFieldLength) {
    LUMO_LOG(0,
             "socks5 proxy username or password size is more than 255, "
             "username len:{},pass len:{}",
             auth.username.size(), auth.password.size());
    return Fail(ERR_SOCKS_CONNECTION_FAILED, ProxyFailureReason::kLocalFailure);
  }
  next_state_ = STATE_GREET_WRITE_COMPLETE;
  if (buffer_.empty()) {
    offered_method_ = auth.username.empty() ? kMethodNoAuth : kMethodUserPass;
    buffer_ = {kSOCKS5Version, 0x01, offered_method_};
    bytes_sent_ = 0;
  }
  return WriteBufferRest();
}

int SOCKS5ClientSocket::DoGreetWriteComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "greet write failed:{}", result);
    return FailIO(result);
  }
  bytes_received_ = 0;
  return OnMessageWritten(result, STATE_GREET_WRITE, STATE_GREET_READ);
}

int SOCKS5ClientSocket::DoGreetRead() {
  next_state_ = STATE_GREET_READ_COMPLETE;
  read_header_size_ = kGreetReplySize;
  return ReadReplyRest();
}

int SOCKS5ClientSocket::DoGreetReadComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "greet read failed:{}", result);
    return FailIO(result);
  }
  if (result == 0) {
    LUMO_LOG(0, "socks5 proxy server closed socket");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kConnectionLost);
  }
  AppendReadBytes(result);
  if (bytes_received_ < kGreetReplySize) {
    next_state_ = STATE_GREET_READ;
    return OK;
  }
  if (buffer_[0] != kSOCKS5Version) {
    LUMO_LOG(0, "invalid greet version");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kProtocolError);
  }
  const char method = buffer_[1];
  if (method == kMethodNoneAcceptable) {
    // The proxy wants a method this client did not offer: credentials it
    // has not got, or none when it was given some.
    LUMO_LOG(0, "invalid greet data");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kAuthenticationRefused);
  }
  if (method != kMethodNoAuth && method != kMethodUserPass) {
    LUMO_LOG(0, "invalid greet data");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kProtocolError);
  }
  // Only the offered method may be chosen: following another would send
  // the password to a proxy that was never meant to have it, or skip the
  // authentication the caller asked for.
  if (method != offered_method_) {
    LUMO_LOG(0, "socks5 proxy chose a method that was not offered:{}",
             static_cast<int>(method));
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kProtocolError);
  }
  next_state_ =
      method == kMethodNoAuth ? STATE_HANDSHAKE_WRITE : STATE_AUTH_NEGO_WRITE;
  buffer_.clear();
  return OK;
}

int SOCKS5ClientSocket::BuildAuthNegoWriteBuffer(std::string* out) const {
  const ProxyAuth& auth = proxy_server_.proxy_auth();
  // Room for the whole request first: a string that grows frees its old
  // buffer unwiped.
  out->reserve(out->size() + 3 + auth.username.size() + auth.password.size());
  out->push_back(kUserPassVersion);
  out->push_back(static_cast<char>(auth.username.size()));
  out->append(auth.username);
  out->push_back(static_cast<char>(auth.password.size()));
  out->append(auth.password);
  return OK;
}

int SOCKS5ClientSocket::DoAuthNegoWrite() {
  next_state_ = STATE_AUTH_NEGO_WRITE_COMPLETE;
  if (buffer_.empty()) {
    BuildAuthNegoWriteBuffer(&buffer_);
    bytes_sent_ = 0;
  }
  return WriteBufferRest();
}

int SOCKS5ClientSocket::DoAuthNegoWriteComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "auth nego write failed:{}", result);
    return FailIO(result);
  }
  return OnMessageWritten(result, STATE_AUTH_NEGO_WRITE, STATE_AUTH_NEGO_READ);
}

int SOCKS5ClientSocket::DoAuthNegoRead() {
  next_state_ = STATE_AUTH_NEGO_READ_COMPLETE;
  // An empty buffer marks the first read of this reply; after a short read it holds bytes, and the
  // count and target are kept.
  if (buffer_.empty()) {
    bytes_received_ = 0;
    read_header_size_ = kAuthNegoReplySize;
  }
  return ReadReplyRest();
}

int SOCKS5ClientSocket::DoAuthNegoReadComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "auth nego read failed:{}", result);
    return FailIO(result);
  }
  if (result == 0) {
    LUMO_LOG(0, "server closed socket(auth nego read)");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kConnectionLost);
  }
  AppendReadBytes(result);
  if (bytes_received_ < read_header_size_) {
    next_state_ = STATE_AUTH_NEGO_READ;
    return OK;
  }
  // The version byte of the reply is not checked: proxies differ in it.
  if (buffer_[1] != 0x00) {
    LUMO_LOG(0, "auth nego failed, username or password may be wrong");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kAuthenticationRefused);
  }
  buffer_.clear();
  next_state_ = STATE_HANDSHAKE_WRITE;
  return OK;
}

int SOCKS5ClientSocket::BuildHandshakeWriteBuffer(std::string* out) const {
  // An address goes in its canonical text, so that the proxy can read it
  // only one way.
  const std::string& host = destination_text_;
  const uint16_t port = destination_.port();
  out->push_back(kSOCKS5Version);
  out->push_back(kCommandConnect);
  out->push_back(0x00);
  out->push_back(kAddressTypeDomain);
  out->push_back(static_cast<char>(host.size()));
  out->append(host);
  out->push_back(static_cast<char>(port >> 8));
  out->push_back(static_cast<char>(port & 0xff));
  return OK;
}

int SOCKS5ClientSocket::DoHandshakeWrite() {
  next_state_ = STATE_HANDSHAKE_WRITE_COMPLETE;
  // Filled only on the first pass; after a partial write the existing request is continued from
  // bytes_sent_.
  if (buffer_.empty()) {
    BuildHandshakeWriteBuffer(&buffer_);
    bytes_sent_ = 0;
  }
  return WriteBufferRest();
}

int SOCKS5ClientSocket::DoHandshakeWriteComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "handshake write failed:{}", result);
    return FailIO(result);
  }
  return OnMessageWritten(result, STATE_HANDSHAKE_WRITE, STATE_HANDSHAKE_READ);
}

int SOCKS5ClientSocket::DoHandshakeRead() {
  next_state_ = STATE_HANDSHAKE_READ_COMPLETE;
  // The target starts at the 5-byte head and is raised in DoHandshakeReadComplete; a continued
  // read must keep the raised value, so both are set only for a new reply.
  if (buffer_.empty()) {
    bytes_received_ = 0;
    read_header_size_ = kHandshakeReplyHeadSize;
  }
  return ReadReplyRest();
}

int SOCKS5ClientSocket::DoHandshakeReadComplete(int result) {
  if (result < 0) {
    LUMO_LOG(0, "handshake read failed:{}", result);
    return FailIO(result);
  }
  if (result == 0) {
    LUMO_LOG(0, "server closed socket(handshake read)");
    return Fail(ERR_SOCKS_CONNECTION_FAILED,
                ProxyFailureReason::kConnectionLost);
  }
  AppendReadBytes(result);
  // The head tells how long the bound address is: checked once, when its
  // fifth byte is in.
  if (bytes_received_ == kHandshakeReplyHeadSize) {
    if (buffer_[0] != kSOCKS5Version || buffer_[2] != 0x00) {
      LUMO_LOG(0, "handshake read failed, invalid version");
      return Fail(ERR_SOCKS_CONNECTION_FAILED,
                  ProxyFailureReason::kProtocolError);
    }
    if (buffer_[1] != 0x00) {
      LUMO_LOG(0, "handshake read failed, ret code is not 0");
      return Fail(ERR_SOCKS_CONNECTION_FAILED,
                  ProxyFailureReason::kDestinationRefused);
    }
    // The fifth byte is the first of the bound address; what the head
    // already holds of it is not counted again.
    switch (buffer_[3]) {
      case kAddressTypeDomain:
        read_header_size_ += static_cast<unsigned char>(buffer_[4]);
        break;
      case kAddressTypeIPv4:
        read_header_size_ += 4 - 1;
        break;
      case kAddressTypeIPv6:
        read_header_size_ += 16 - 1;
        break;
      default:
        LUMO_LOG(0, "handshake read failed, invalid address type");
        return Fail(ERR_SOCKS_CONNECTION_FAILED,
                    ProxyFailureReason::kProtocolError);
    }
    read_header_size_ += 2;  // the bound port
  }
  if (bytes_received_ < read_header_size_) {
    next_state_ = STATE_HANDSHAKE_READ;
    return OK;
  }
  // The bound address and port are of no use to the caller.
  completed_handshake_ = true;
  buffer_.clear();
  next_state_ = STATE_NONE;
  return OK;
}

}  // namespace lumo
