/*
 * Supplies the default implementation behind the abstract factory: a single stateless object,
 * built on the first request and shared by its callers, whose methods each return a newly made
 * socket that the caller owns.
 */
#include "lumo/net/client_socket_factory.h"

#include <utility>

#include "lumo/base/no_destructor.h"
#include "lumo/net/http_proxy_client_socket.h"
#include "lumo/net/tcp_client_socket.h"

namespace lumo {

namespace {

class DefaultClientSocketFactory : public ClientSocketFactory {
 public:
  std::unique_ptr<TransportClientSocket> CreateTransportClientSocket(
      const std::vector<IPEndPoint>& addresses) override {
    return std::make_unique<TCPClientSocket>(addresses);
  }

  std::unique_ptr<HttpProxyClientSocket> CreateHttpProxyClientSocket(
      std::unique_ptr<StreamSocket> transport, const HostPortPair& destination,
      const ProxyServer& proxy) override {
    // `transport` is a move-only pointer, so std::move is needed to hand the proxy connection on.
    return std::make_unique<HttpProxyClientSocket>(std::move(transport),
                                                   destination, proxy);
  }
};

}  // namespace

ClientSocketFactory::~ClientSocketFactory() = default;

// static
ClientSocketFactory* ClientSocketFactory::GetDefaultFactory() {
  static NoDestructor<DefaultClientSocketFactory> factory;
  return factory.get();
}

}  // namespace lumo
