#ifndef LUMO_NET_PROXY_CONFIG_SYSTEM_H_
#define LUMO_NET_PROXY_CONFIG_SYSTEM_H_

#include <string>

#include "lumo/base/export.h"
#include "lumo/net/proxy_config.h"

namespace lumo {

// Fills a ProxyConfig from the proxy settings the current user made in the
// system, where the system keeps such settings for every program.
//
// On Windows these are the "Internet Options" (LAN) settings, read with
// WinHttpGetIEProxyConfigForCurrentUser and turned into a ProxyConfig by
// ProxyConfigFromWinHttpSettings: the fixed proxy, in its "host:port" or
// per-scheme "http=...;https=...;socks=..." form, and the bypass list,
// "<local>" included. Automatic configuration ("Automatically detect
// settings", a PAC script's URL) is reported in `auto_detect` and
// `auto_config_url` and never evaluated. A user for whom the system keeps
// no settings at all (ERROR_FILE_NOT_FOUND) gets an empty ProxyConfig, as
// every program of that user connects directly. A service that does not
// impersonate a user reads the settings of its own account.
//
// Other systems keep no such settings in one place that every program
// reads (desktops have their own), so there the function returns false
// with a reason that says it is not available; ProxyConfigFromEnvironment
// reads the settings that programs there share.
//
// Returns true with the settings in `*config`. Returns false with a
// one-line reason in `*error`, leaving `*config` unchanged, when the
// settings cannot be read, are not well-formed text, or hold something
// ProxyConfigFromWinHttpSettings refuses: the host shows the reason rather
// than connecting half-configured. Neither the reason nor any log line
// holds credentials; the library's copies of the settings are wiped before
// it returns. Any thread may call it; it blocks while the system reads its
// settings.
LUMO_EXPORT bool ProxyConfigFromSystem(ProxyConfig* config, std::string* error);

}  // namespace lumo

#endif  // LUMO_NET_PROXY_CONFIG_SYSTEM_H_
