#ifndef LUMO_NET_SERVER_SOCKET_H_
#define LUMO_NET_SERVER_SOCKET_H_

#include <memory>
#include <string>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"

namespace lumo {

// The listening side of a stream transport: hands out each accepted
// connection as a connected StreamSocket. The server socket and the sockets
// it hands out belong to its IO thread; every call and callback happens
// there.
class LUMO_EXPORT ServerSocket {
 public:
  ServerSocket();
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;
  virtual ~ServerSocket();

  // Listens on `address`. OK, or the failure of the transport (which is then
  // left closed).
  virtual int Listen(const IPEndPoint& address, int backlog) = 0;
  // Listens on a numeric address literal ("127.0.0.1", "::1") and `port`.
  // ERR_ADDRESS_INVALID for anything that is not a literal (host names
  // included); otherwise as Listen.
  virtual int ListenWithAddressAndPort(const std::string& address_string,
                                       unsigned short port, int backlog);
  virtual int GetLocalAddress(IPEndPoint* address) const = 0;
  // Accepts the next connection into `*socket` and its peer into `*address`
  // (which may be null). OK when one was waiting, ERR_IO_PENDING when
  // `callback` will run with the result, or a negative NetError. This base
  // version empties `*address` and forwards to the two-argument form.
  virtual int Accept(std::unique_ptr<StreamSocket>* socket,
                     CompletionOnceCallback callback, IPEndPoint* address);
  virtual int Accept(std::unique_ptr<StreamSocket>* socket,
                     CompletionOnceCallback callback) = 0;
};

}  // namespace lumo

#endif  // LUMO_NET_SERVER_SOCKET_H_
