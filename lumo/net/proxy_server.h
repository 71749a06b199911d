#ifndef LUMO_NET_PROXY_SERVER_H_
#define LUMO_NET_PROXY_SERVER_H_

#include <cstdint>
#include <string>

#include "lumo/base/export.h"
#include "lumo/net/host_port_pair.h"

namespace lumo {

// Credentials for a proxy. The password is kept as given, in memory only;
// the library never logs it (log lines carry lengths only). A ProxyAuth of
// the host's own is the host's to wipe; the copies inside every ProxyServer
// are wiped by it.
struct LUMO_EXPORT ProxyAuth {
  std::string username;
  std::string password;
};

// How a connection reaches its destination: directly, through an HTTP
// CONNECT proxy or through a SOCKS5 proxy, with the proxy's address and
// credentials. A plain value; one object is used by one thread at a time.
// The password it holds is overwritten with zeros before its memory is let
// go: when the object is destroyed, assigned to, or moved from (a moved-from
// object keeps an empty password).
class LUMO_EXPORT ProxyServer {
 public:
  // Single-bit values; they appear in log lines as decimal numbers.
  enum Scheme : int32_t {
    SCHEME_INVALID = 1 << 0,
    SCHEME_DIRECT = 1 << 1,
    SCHEME_HTTP = 1 << 2,
    SCHEME_SOCKS = 1 << 4,
  };

  // A direct connection: empty host, port 0, no credentials.
  ProxyServer();
  // Stores the three values. For SCHEME_DIRECT and SCHEME_INVALID the host,
  // port and credentials are dropped, since they have no proxy to describe;
  // every other scheme value keeps them.
  ProxyServer(Scheme scheme, const HostPortPair& host_port_pair,
              const ProxyAuth& proxy_auth);

  ProxyServer(const ProxyServer& other);
  ProxyServer& operator=(const ProxyServer& other);
  ProxyServer(ProxyServer&& other) noexcept;
  ProxyServer& operator=(ProxyServer&& other) noexcept;
  ~ProxyServer();

  // ProxyServer(SCHEME_DIRECT, HostPortPair(), ProxyAuth()).
  static ProxyServer Direct();

  Scheme scheme() const { return scheme_; }
  const HostPortPair& host_port_pair() const { return host_port_pair_; }
  const ProxyAuth& proxy_auth() const { return proxy_auth_; }

  bool is_direct() const { return scheme_ == SCHEME_DIRECT; }
  bool is_http() const { return scheme_ == SCHEME_HTTP; }
  bool is_http_like() const { return scheme_ == SCHEME_HTTP; }
  bool is_https() const { return false; }
  bool is_quic() const { return false; }
  bool is_socks() const { return scheme_ == SCHEME_SOCKS; }
  bool is_valid() const { return scheme_ != SCHEME_INVALID; }
  // Nothing in the library sets this flag; it is carried and compared.
  bool is_trusted_proxy() const { return is_trusted_proxy_; }

  // 80 for SCHEME_HTTP, 1080 for SCHEME_SOCKS, -1 for anything else.
  static int GetDefaultPortForScheme(Scheme scheme);

  // Scheme, host, port and trusted flag; credentials are not compared.
  bool operator==(const ProxyServer& other) const;
  bool operator!=(const ProxyServer& other) const { return !(*this == other); }
  // Lexicographic over (scheme, host_port_pair, trusted flag); credentials
  // take no part.
  bool operator<(const ProxyServer& other) const;

 private:
  Scheme scheme_;
  HostPortPair host_port_pair_;
  bool is_trusted_proxy_;
  ProxyAuth proxy_auth_;
};

// The process-wide proxy that ConnectJob::CreateConnectJobWithGlobalProxy
// uses; a direct proxy until the host sets one. Neither function validates:
// any value is stored and returned as given, credentials included.
// Thread-safe: both may be called from any thread, and a reader always sees
// a whole value. Jobs copy the proxy when they are created, so a later change
// does not affect them.
LUMO_EXPORT void SetGlobalProxy(const ProxyServer& proxy);
LUMO_EXPORT ProxyServer GetGlobalProxy();

}  // namespace lumo

#endif  // LUMO_NET_PROXY_SERVER_H_
