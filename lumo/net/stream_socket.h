#ifndef LUMO_NET_STREAM_SOCKET_H_
#define LUMO_NET_STREAM_SOCKET_H_

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/socket.h"

namespace lumo {

// A connected byte stream: what connect jobs hand out and what the proxy
// sockets and the packet stream socket wrap. Same thread and callback rules
// as Socket.
class LUMO_EXPORT StreamSocket : public Socket {
 public:
  ~StreamSocket() override;

  // Establishes the connection. OK when already connected (or connecting),
  // ERR_IO_PENDING when `callback` will run with the result, or a negative
  // NetError; a result other than ERR_IO_PENDING drops the callback unrun.
  virtual int Connect(CompletionOnceCallback callback) = 0;
  // Whether the socket may be used. It stays true after end of stream, a
  // read or write error or a peer's reset, until Disconnect: a read result
  // of 0 (or an error) is what tells that the peer has gone.
  virtual bool IsConnected() const = 0;
  // Closes the connection; pending callbacks never run afterwards.
  virtual void Disconnect() = 0;
  // OK and the endpoint, or a negative NetError (ERR_SOCKET_NOT_CONNECTED
  // when there is none).
  virtual int GetPeerAddress(IPEndPoint* address) const = 0;
  virtual int GetLocalAddress(IPEndPoint* address) const = 0;
};

}  // namespace lumo

#endif  // LUMO_NET_STREAM_SOCKET_H_
