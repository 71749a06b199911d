#ifndef LUMO_NET_PROXY_CONFIG_H_
#define LUMO_NET_PROXY_CONFIG_H_

#include <string>
#include <string_view>

#include "lumo/base/export.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/proxy_bypass_rules.h"
#include "lumo/net/proxy_server.h"

namespace lumo {

// The proxy settings that the user or the administrator already made
// outside the host (the environment, the system settings), read by one of
// the functions that fill it (ProxyConfigFromEnvironment,
// ProxyConfigFromSystem, ProxyConfigFromWinHttpSettings). The library never
// reads them by itself: the host asks, then hands ProxyFor's answer to
// SetGlobalProxy or to a connect job.
//
// Settings name a proxy per kind of traffic, the way both sources do; the
// host says which kind a connection is. A plain value; one object is used
// by one thread at a time. Its destructor wipes the passwords it holds.
struct LUMO_EXPORT ProxyConfig {
  // The kind of traffic a connection carries, which decides its proxy.
  enum class Traffic {
    kHttp,   // plain HTTP: `http_proxy`, else `fallback_proxy`
    kHttps,  // HTTPS or another TLS connection: `https_proxy`, else
             // `fallback_proxy`
    kOther,  // anything else (a host's own protocol): `fallback_proxy`
  };

  ProxyConfig();
  ProxyConfig(const ProxyConfig& other);
  ProxyConfig& operator=(const ProxyConfig& other);
  ProxyConfig(ProxyConfig&& other) noexcept;
  ProxyConfig& operator=(ProxyConfig&& other) noexcept;
  ~ProxyConfig();

  // The proxy for a connection to `destination` carrying `traffic`: a
  // direct one when `bypass_rules` match the destination or no proxy is
  // set for that traffic. Automatic configuration is not evaluated here.
  ProxyServer ProxyFor(const HostPortPair& destination, Traffic traffic) const;

  // True when `destination` goes around every proxy (`bypass_rules`).
  bool Bypasses(const HostPortPair& destination) const;

  // Whether any proxy, or automatic configuration, is set at all.
  bool IsEmpty() const;

  // A direct ProxyServer where nothing is set.
  ProxyServer http_proxy;
  ProxyServer https_proxy;
  ProxyServer fallback_proxy;
  ProxyBypassRules bypass_rules;
  // Automatic configuration that the system names; reported, never run:
  // the host that wants it evaluates the PAC script itself.
  bool auto_detect = false;     // WPAD
  std::string auto_config_url;  // a PAC script's URL; empty when none
};

// Parses a proxy URL: [scheme://][user[:password]@]host[:port][/].
// Schemes, in any case: "http" (an HTTP CONNECT proxy, SCHEME_HTTP),
// "socks5" and "socks5h" (SCHEME_SOCKS; this library always lets a SOCKS5
// proxy resolve the destination's name, so the two mean the same here).
// Without a scheme, `default_scheme` is used (SCHEME_HTTP or SCHEME_SOCKS).
// The user name and password are percent-decoded; characters such as "@",
// ":" and "/" inside them must be written percent-encoded. An IPv6 host is
// written in brackets. Without a port, the scheme's default port
// (ProxyServer::GetDefaultPortForScheme) is used.
//
// Returns true with the proxy in `*proxy`. Returns false with a one-line
// reason in `*error`, leaving `*proxy` unchanged, for an unknown or
// unsupported scheme, a missing or malformed host, a port that is not 1 to
// 65535, a path, query or fragment, a broken percent escape, or a user name
// or password holding NUL, CR or LF (or longer than 255 bytes for SOCKS5,
// which cannot carry more). The reason quotes the scheme at most: never
// the credentials, and never the host or port, which a user who forgot to
// escape a character in the password would otherwise see part of.
// Intermediate copies of the credentials are wiped.
LUMO_EXPORT bool ParseProxyUrl(std::string_view url,
                               ProxyServer::Scheme default_scheme,
                               ProxyServer* proxy, std::string* error);

}  // namespace lumo

#endif  // LUMO_NET_PROXY_CONFIG_H_
