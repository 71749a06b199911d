#ifndef LUMO_NET_TCP_SERVER_SOCKET_H_
#define LUMO_NET_TCP_SERVER_SOCKET_H_

#include <memory>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/server_socket.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/tcp_socket.h"

namespace lumo {

// A TCP listener that hands out each accepted connection as a connected
// TCPClientSocket. Connections that arrive before `Accept` is called wait in
// the kernel's listen queue (at most `backlog` of them), and the next
// `Accept` completes at once. All calls and
// callbacks on the IO thread of the transport; destroying the server socket
// closes the listener and drops a pending accept's callback.
class LUMO_EXPORT TCPServerSocket : public ServerSocket {
 public:
  // Listens through a new libuv-based transport.
  TCPServerSocket();
  explicit TCPServerSocket(std::unique_ptr<TCPSocket> socket);
  ~TCPServerSocket() override;

  int Listen(const IPEndPoint& address, int backlog) override;
  int GetLocalAddress(IPEndPoint* address) const override;
  // Only one accept at a time: while one is pending, ERR_UNEXPECTED (the new
  // callback is dropped and the pending accept goes on). A connection whose
  // peer address cannot be read (the client reset before it was accepted)
  // fails its Accept with ERR_SOCKET_NOT_CONNECTED and leaves `*address`
  // alone; the listener goes on.
  int Accept(std::unique_ptr<StreamSocket>* socket,
             CompletionOnceCallback callback, IPEndPoint* address) override;
  int Accept(std::unique_ptr<StreamSocket>* socket,
             CompletionOnceCallback callback) override;

 private:
  // Wraps the transport just accepted into `*socket`; returns `result`
  // (OK when a socket was handed out).
  int ConvertAcceptedSocket(int result, std::unique_ptr<StreamSocket>* socket,
                            IPEndPoint* address);
  void OnAcceptCompleted(std::unique_ptr<StreamSocket>* socket,
                         IPEndPoint* address, CompletionOnceCallback callback,
                         int result);

  std::unique_ptr<TCPSocket> socket_;
  std::unique_ptr<TCPSocket> accepted_socket_;
  IPEndPoint accepted_address_;
  bool pending_accept_ = false;
};

}  // namespace lumo

#endif  // LUMO_NET_TCP_SERVER_SOCKET_H_
