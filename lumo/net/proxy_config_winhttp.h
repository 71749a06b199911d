#ifndef LUMO_NET_PROXY_CONFIG_WINHTTP_H_
#define LUMO_NET_PROXY_CONFIG_WINHTTP_H_

#include <string>

#include "lumo/base/export.h"
#include "lumo/net/proxy_config.h"

namespace lumo {

// The user's proxy settings as Windows keeps them (the four fields that
// WinHttpGetIEProxyConfigForCurrentUser returns), in UTF-8. Plain text, so
// the rules below hold on every system.
struct LUMO_EXPORT WinHttpProxySettings {
  // "Automatically detect settings" (WPAD).
  bool auto_detect = false;
  // "Use automatic configuration script": the PAC script's URL, or empty.
  std::string auto_config_url;
  // The fixed proxy: "host:port" for every kind of traffic, or the
  // per-scheme form "http=host:port;https=host:port;socks=host:port"
  // (entries separated by ";" or blanks; each value may also be a URL with
  // a scheme, such as socks=socks5://host:1080). Empty when none is set.
  std::string proxy;
  // The bypass list ("*.corp.example;10.*;<local>"), or empty.
  std::string proxy_bypass;
};

// Turns the Windows settings into a ProxyConfig: "http=" gives
// `http_proxy`, "https=" gives `https_proxy` (both HTTP CONNECT proxies,
// port 80 by default), "socks=" gives `fallback_proxy` as a SOCKS5 proxy
// (port 1080 by default), which also carries the traffic that has no entry
// of its own, as on Windows; a value without "name=" is an HTTP proxy for
// every kind of traffic (`fallback_proxy`). "ftp=" and "gopher=" entries
// are ignored. The bypass list is read by
// ProxyBypassRules::ParseWindowsBypassList. `auto_detect` and
// `auto_config_url` are copied as they are, never evaluated: when either is
// set, the proxy Windows would choose depends on a script the host has to
// run itself.
//
// Returns true with the settings in `*config`. Returns false with a
// one-line reason in `*error`, leaving `*config` unchanged, for an unknown
// entry name, a proxy value ParseProxyUrl refuses, both a value for every
// kind of traffic and a "socks=" one, or a bypass entry it does not
// understand. The reason never holds credentials.
LUMO_EXPORT bool ProxyConfigFromWinHttpSettings(
    const WinHttpProxySettings& settings, ProxyConfig* config,
    std::string* error);

}  // namespace lumo

#endif  // LUMO_NET_PROXY_CONFIG_WINHTTP_H_
