#ifndef LUMO_NET_TESTING_PROXY_CONFIG_TEST_UTIL_H_
#define LUMO_NET_TESTING_PROXY_CONFIG_TEST_UTIL_H_

#include <string>

#include "lumo/net/host_port_pair.h"
#include "lumo/net/proxy_config.h"
#include "lumo/net/proxy_server.h"

namespace lumo::testing {

// "" for a direct proxy, else "http host:port" or "socks host:port",
// followed by " user:password" when the proxy holds credentials.
inline std::string DescribeProxy(const ProxyServer& proxy) {
  if (proxy.is_direct()) return "";
  std::string text = std::string(proxy.is_socks() ? "socks " : "http ") +
                     proxy.host_port_pair().ToString();
  const ProxyAuth& auth = proxy.proxy_auth();
  if (!auth.username.empty() || !auth.password.empty())
    text += " " + auth.username + ":" + auth.password;
  return text;
}

// The proxies `config` picks for `destination`, for plain HTTP, HTTPS and
// other traffic, joined by " | ".
inline std::string DescribeRoutes(const ProxyConfig& config,
                                  const HostPortPair& destination) {
  using Traffic = ProxyConfig::Traffic;
  return DescribeProxy(config.ProxyFor(destination, Traffic::kHttp)) + " | " +
         DescribeProxy(config.ProxyFor(destination, Traffic::kHttps)) + " | " +
         DescribeProxy(config.ProxyFor(destination, Traffic::kOther));
}

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_PROXY_CONFIG_TEST_UTIL_H_
