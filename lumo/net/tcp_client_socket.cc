/*
 * Connects one TCPSocket to the first endpoint in a list that accepts, then forwards reads and
 * writes to it. Connect starts a small state loop that leaves on ERR_IO_PENDING; the transport's
 * completion re-enters it through DidCompleteConnect until an endpoint connects or the list runs
 * out. Pending callbacks wait in members. The lambdas handed to the transport hold a bare `this`,
 * so the destructor must close the transport first, which it does through Disconnect.
 */
#include "lumo/net/tcp_client_socket.h"

#include <utility>

#include "lumo/net/net_errors.h"

namespace lumo {

TCPClientSocket::TCPClientSocket(const std::vector<IPEndPoint>& addresses)
    : TCPClientSocket(std::unique_ptr<TCPSocket>(TCPSocket::GetNewInstance()),
                      addresses, -1, nullptr) {}

// Index 0 with a valid transport is what Connect takes for connected, so calling it on this object
// returns OK at once.
TCPClientSocket::TCPClientSocket(std::unique_ptr<TCPSocket> connected_socket,
                                 const IPEndPoint& peer_address)
    : TCPClientSocket(std::move(connected_socket), {peer_address}, 0, nullptr) {
}

TCPClientSocket::TCPClientSocket(std::unique_ptr<TCPSocket> socket,
                                 const std::vector<IPEndPoint>& addresses,
                                 int current_address_index,
                                 std::unique_ptr<IPEndPoint> bind_address)
    : socket_(std::move(socket)),
      bind_address_(std::move(bind_address)),
      addresses_(addresses),
      current_address_index_(current_address_index) {}

TCPClientSocket::~TCPClientSocket() { Disconnect(); }

// static
std::unique_ptr<TCPClientSocket> TCPClientSocket::CreateFromBoundSocket(
    std::unique_ptr<TCPSocket> bound_socket,
    const std::vector<IPEndPoint>& addresses, const IPEndPoint& bound_address) {
  return std::unique_ptr<TCPClientSocket>(
      new TCPClientSocket(std::move(bound_socket), addresses, -1,
                          std::make_unique<IPEndPoint>(bound_address)));
}

int TCPClientSocket::Bind(const IPEndPoint& address) {
  if (current_address_index_ >= 0 || bind_address_) return ERR_UNEXPECTED;
  if (!socket_->IsValid()) {
    int rv = OpenSocket(address.GetFamily());
    if (rv != OK) return rv;
  }
  int rv = socket_->Bind(address);
  if (rv != OK) return rv;
  // Set only once the transport has accepted the address, so a failed Bind may be tried again.
  bind_address_ = std::make_unique<IPEndPoint>(address);
  return OK;
}

int TCPClientSocket::Connect(CompletionOnceCallback callback) {
  // Already connected, or a connect is under way.
  if (socket_->IsValid() && current_address_index_ >= 0) return OK;
  if (addresses_.empty()) return ERR_UNEXPECTED;

  next_connect_state_ = STATE_CONNECT;
  // After all endpoints have failed the transport is closed, so a further Connect gets here and
  // starts over at the first endpoint.
  current_address_index_ = 0;
  int rv = DoConnectLoop(OK);
  // Stored after the loop has returned, which relies on the transport not running its completion
  // from inside its own Connect.
  if (rv == ERR_IO_PENDING) connect_callback_ = std::move(callback);
  return rv;
}

int TCPClientSocket::DoConnectLoop(int result) {
  int rv = result;
  do {
    ConnectState state = next_connect_state_;
    // Cleared first, so the loop goes on only if the step names a successor. With two endpoints,
    // the first refusing: CONNECT goes pending, CONNECT_COMPLETE gets the refusal and moves to
    // index 1, CONNECT goes pending again, and CONNECT_COMPLETE gets OK and leaves NONE.
    next_connect_state_ = STATE_NONE;
    switch (state) {
      case STATE_CONNECT:
        rv = DoConnect();
        break;
      case STATE_CONNECT_COMPLETE:
        rv = DoConnectComplete(rv);
        break;
      default:
        rv = ERR_UNEXPECTED;
        break;
    }
  } while (rv != ERR_IO_PENDING && next_connect_state_ != STATE_NONE);
  return rv;
}

int TCPClientSocket::DoConnect() {
  const IPEndPoint& endpoint = addresses_[current_address_index_];
  // Set before anything can fail, so an open or bind error also goes through DoConnectComplete and
  // the next endpoint is tried.
  next_connect_state_ = STATE_CONNECT_COMPLETE;
  if (!socket_->IsValid()) {
    int rv = OpenSocket(endpoint.GetFamily());
    if (rv != OK) return rv;
    // A transport that Bind already opened and bound skips this on the first attempt; one reopened
    // after Close has to be bound again.
    if (bind_address_) {
      rv = socket_->Bind(*bind_address_);
      if (rv != OK) {
        socket_->Close();
        return rv;
      }
    }
  }
  return ConnectInternal(endpoint);
}

int TCPClientSocket::DoConnectComplete(int result) {
  if (result == OK) return OK;
  // Ends the loop without closing the transport or moving to another endpoint.
  if (result == ERR_NETWORK_IO_SUSPENDED) return result;

  // This attempt is over; the next endpoint gets a fresh transport.
  socket_->Close();
  if (current_address_index_ + 1 < static_cast<int>(addresses_.size())) {
    ++current_address_index_;
    next_connect_state_ = STATE_CONNECT;
    // This OK only keeps the loop running; DoConnect replaces it with the next attempt's outcome.
    return OK;
  }
  return result;
}

int TCPClientSocket::ConnectInternal(const IPEndPoint& endpoint) {
  return socket_->Connect(endpoint, [this](int rv) { DidCompleteConnect(rv); });
}

void TCPClientSocket::DidCompleteConnect(int result) {
  int rv = DoConnectLoop(result);
  if (rv == ERR_IO_PENDING) return;
  // Emptied before the run because the callback may destroy this object or start a new Connect
  // that fills the member again. Nothing may touch members after it.
  CompletionOnceCallback callback = std::exchange(connect_callback_, nullptr);
  if (callback) std::move(callback)(rv);
}

int TCPClientSocket::OpenSocket(AddressFamily family) {
  return socket_->Open(family);
}

void TCPClientSocket::Disconnect() {
  socket_->Close();
  current_address_index_ = -1;
  bind_address_.reset();
  next_connect_state_ = STATE_NONE;
  // The transport never completes what was pending, so these would never run.
  connect_callback_ = nullptr;
  read_callback_ = nullptr;
  write_callback_ = nullptr;
}

bool TCPClientSocket::IsConnected() const { return socket_->IsConnected(); }

int TCPClientSocket::GetPeerAddress(IPEndPoint* address) const {
  return socket_->GetPeerName(*address);
}

int TCPClientSocket::GetLocalAddress(IPEndPoint* address) const {
  if (socket_->IsValid()) return socket_->GetSockName(*address);
  // Also reached when every endpoint has failed: that closes the transport but keeps the bind
  // address.
  if (bind_address_) {
    *address = *bind_address_;
    return OK;
  }
  return ERR_SOCKET_NOT_CONNECTED;
}

int TCPClientSocket::Read(std::shared_ptr<IOBuffer> buf, int buf_len,
                          CompletionOnceCallback callback) {
  int rv = socket_->Read(std::move(buf), buf_len,
                         [this](int result) { DidCompleteRead(result); });
  if (rv == ERR_IO_PENDING) read_callback_ = std::move(callback);
  return rv;
}

int TCPClientSocket::Write(std::shared_ptr<IOBuffer> buf, int buf_len,
                           CompletionOnceCallback callback) {
  int rv = socket_->Write(std::move(buf), buf_len,
                          [this](int result) { DidCompleteWrite(result); });
  if (rv == ERR_IO_PENDING) write_callback_ = std::move(callback);
  return rv;
}

void TCPClientSocket::DidCompleteRead(int result) {
  CompletionOnceCallback callback = std::exchange(read_callback_, nullptr);
  if (callback) std::move(callback)(result);
}

void TCPClientSocket::DidCompleteWrite(int result) {
  CompletionOnceCallback callback = std::exchange(write_callback_, nullptr);
  if (callback) std::move(callback)(result);
}

bool TCPClientSocket::SetNoDelay(bool no_delay) {
  return socket_->SetNoDelay(no_delay);
}

int TCPClientSocket::SetReceiveBufferSize(int size) {
  return socket_->SetReceiveBufferSize(size);
}

int TCPClientSocket::SetSendBufferSize(int size) {
  return socket_->SetSendBufferSize(size);
}

}  // namespace lumo
