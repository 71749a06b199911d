/*
 * Adapts a TCPSocket transport into a listening server that hands out TCPClientSocket objects.
 * Listen takes the transport through open, bind and listen; Accept then lets it fill
 * accepted_socket_ and accepted_address_. Whether the transport answers at once or later through
 * OnAcceptCompleted, ConvertAcceptedSocket turns those two members into the caller's socket and
 * address.
 */
#include "lumo/net/tcp_server_socket.h"

#include <utility>

#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_client_socket.h"

namespace lumo {

TCPServerSocket::TCPServerSocket()
    : TCPServerSocket(std::unique_ptr<TCPSocket>(TCPSocket::GetNewInstance())) {
}

TCPServerSocket::TCPServerSocket(std::unique_ptr<TCPSocket> socket)
    : socket_(std::move(socket)) {}

TCPServerSocket::~TCPServerSocket() = default;

int TCPServerSocket::Listen(const IPEndPoint& address, int backlog) {
  int rv = socket_->Open(address.GetFamily());
  if (rv != OK) return rv;
  rv = socket_->Bind(address);
  if (rv != OK) {
    // Open refuses a socket that still has a handle, so without this close a second Listen on the
    // same object would fail with ERR_UNEXPECTED.
    socket_->Close();
    return rv;
  }
  rv = socket_->Listen(backlog);
  if (rv != OK) {
    socket_->Close();
    return rv;
  }
  return OK;
}

int TCPServerSocket::GetLocalAddress(IPEndPoint* address) const {
  return socket_->GetSockName(*address);
}

int TCPServerSocket::Accept(std::unique_ptr<StreamSocket>* socket,
                            CompletionOnceCallback callback) {
  return Accept(socket, std::move(callback), nullptr);
}

int TCPServerSocket::Accept(std::unique_ptr<StreamSocket>* socket,
                            CompletionOnceCallback callback,
                            IPEndPoint* address) {
  // Checked before anything is touched, because the pending accept will still write to
  // accepted_address_ and accepted_socket_.
  if (pending_accept_) return ERR_UNEXPECTED;
  // Each accept reports its own peer or none, never an earlier one.
  accepted_address_ = IPEndPoint();

  // The transport never runs this after it is closed, and this object's
  // destructor closes it, so `this` is alive whenever the completion runs.
  CompletionOnceCallback accept_callback =
      [this, socket, address,
       callback = std::move(callback)](int result) mutable {
        OnAcceptCompleted(socket, address, std::move(callback), result);
      };
  int rv = socket_->Accept(&accepted_socket_, &accepted_address_,
                           std::move(accept_callback));
  if (rv == ERR_IO_PENDING) {
    pending_accept_ = true;
    return ERR_IO_PENDING;
  }
  return ConvertAcceptedSocket(rv, socket, address);
}

int TCPServerSocket::ConvertAcceptedSocket(
    int result, std::unique_ptr<StreamSocket>* socket, IPEndPoint* address) {
  // Emptying the member before the result check leaves no transport behind for the next accept,
  // also on failure.
  std::unique_ptr<TCPSocket> accepted = std::move(accepted_socket_);
  if (result != OK) return result;
  if (address) *address = accepted_address_;
  *socket =
      std::make_unique<TCPClientSocket>(std::move(accepted), accepted_address_);
  return OK;
}

void TCPServerSocket::OnAcceptCompleted(std::unique_ptr<StreamSocket>* socket,
                                        IPEndPoint* address,
                                        CompletionOnceCallback callback,
                                        int result) {
  result = ConvertAcceptedSocket(result, socket, address);
  // Cleared before the callback runs so that the callback can call Accept again; nothing touches
  // this object afterwards, as the callback may destroy it.
  pending_accept_ = false;
  if (callback) std::move(callback)(result);
}

}  // namespace lumo
