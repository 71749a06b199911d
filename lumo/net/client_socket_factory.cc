#include "lumo/net/client_socket_factory.h"

#include <cstdlib>

#include "lumo/base/no_destructor.h"
#include "lumo/net/tcp_client_socket.h"

// The HTTP proxy socket is built only with the proxy connect jobs. Without
// it nobody can hold what CreateHttpProxyClientSocket returns (destroying the
// result needs the class), so that branch is never reached.
#if __has_include("lumo/net/http_proxy_client_socket.h")
#include "lumo/net/http_proxy_client_socket.h"
#define LUMO_HAVE_HTTP_PROXY_CLIENT_SOCKET 1
#endif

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
#if defined(LUMO_HAVE_HTTP_PROXY_CLIENT_SOCKET)
    return std::make_unique<HttpProxyClientSocket>(std::move(transport),
                                                   destination, proxy);
#else
    std::abort();
#endif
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
