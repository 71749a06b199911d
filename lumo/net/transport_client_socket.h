#ifndef LUMO_NET_TRANSPORT_CLIENT_SOCKET_H_
#define LUMO_NET_TRANSPORT_CLIENT_SOCKET_H_

#include "lumo/base/export.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"

namespace lumo {

// A stream socket that sits directly on a transport and can therefore be
// bound to a local endpoint before it connects.
class LUMO_EXPORT TransportClientSocket : public StreamSocket {
 public:
  ~TransportClientSocket() override;

  // Binds the local side; only before the first Connect (or after a
  // Disconnect). OK or a negative NetError.
  virtual int Bind(const IPEndPoint& address) = 0;
  // True when Nagle's algorithm was switched as asked. This base does nothing
  // and returns false.
  virtual bool SetNoDelay(bool no_delay);
};

}  // namespace lumo

#endif  // LUMO_NET_TRANSPORT_CLIENT_SOCKET_H_
