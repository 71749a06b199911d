#ifndef LUMO_NET_CLIENT_SOCKET_FACTORY_H_
#define LUMO_NET_CLIENT_SOCKET_FACTORY_H_

#include <memory>
#include <vector>

#include "lumo/base/export.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/transport_client_socket.h"

namespace lumo {

class HostPortPair;
class HttpProxyClientSocket;
class ProxyServer;

// Makes the client sockets that connect jobs use, so that the kinds of socket
// can be swapped as a whole. The sockets it makes belong to the IO thread on
// which they are first used.
class LUMO_EXPORT ClientSocketFactory {
 public:
  virtual ~ClientSocketFactory();

  // A new, unconnected socket that will try `addresses` in order.
  virtual std::unique_ptr<TransportClientSocket> CreateTransportClientSocket(
      const std::vector<IPEndPoint>& addresses) = 0;
  // A new socket that opens a CONNECT tunnel to `destination` through `proxy`
  // over `transport`, which is already connected to the proxy.
  virtual std::unique_ptr<HttpProxyClientSocket> CreateHttpProxyClientSocket(
      std::unique_ptr<StreamSocket> transport, const HostPortPair& destination,
      const ProxyServer& proxy) = 0;

  // The process-wide factory of TCP client sockets and HTTP proxy sockets,
  // made on first use and never destroyed. Thread-safe.
  static ClientSocketFactory* GetDefaultFactory();
};

}  // namespace lumo

#endif  // LUMO_NET_CLIENT_SOCKET_FACTORY_H_
