#ifndef LUMO_NET_PROXY_CONFIG_ENV_H_
#define LUMO_NET_PROXY_CONFIG_ENV_H_

#include <functional>
#include <optional>
#include <string>

#include "lumo/base/export.h"
#include "lumo/net/proxy_config.h"

namespace lumo {

// The value of the environment variable `name`, or nullopt when it is not
// set. The seam through which ProxyConfigFromEnvironment reads, so that a
// host (or a test) may hand it any table of variables.
using EnvironmentLookup =
    std::function<std::optional<std::string>(const std::string& name)>;

// A lookup in this process's environment. On Linux it ignores the
// environment of a set-user-ID or set-group-ID process (secure_getenv), so
// an unprivileged caller cannot send a privileged program's connections
// through a proxy of its choosing. Reading the environment races with
// setenv and putenv: call it while no other thread changes the environment.
LUMO_EXPORT EnvironmentLookup ProcessEnvironmentLookup();

// Fills a ProxyConfig from the proxy variables the way curl reads them:
// - `http_proxy` for plain HTTP, in lower case only (HTTP_PROXY can be set
//   by a web server from a request's "Proxy:" header, so it is not read);
// - `https_proxy`, else `HTTPS_PROXY`, for HTTPS;
// - `all_proxy`, else `ALL_PROXY`, for everything else and for the two
//   above when unset (ProxyConfig::fallback_proxy);
// - `no_proxy`, else `NO_PROXY`, for the bypass rules
//   (ProxyBypassRules::ParseNoProxyList).
// The lower-case name wins when both are set; a variable that is empty (or
// only blanks) counts as unset. Proxy values are parsed by ParseProxyUrl,
// with "http" for a value that names no scheme.
//
// Returns true with the settings in `*config` (every proxy direct and no
// rules when nothing is set). Returns false with a one-line reason that
// starts with the variable's name in `*error`, leaving `*config`
// unchanged, when any variable that is read holds something it cannot
// use: the host shows the reason rather than connecting half-configured.
// Neither the reason nor any log line holds credentials; the library's
// copies of the values are wiped before it returns.
LUMO_EXPORT bool ProxyConfigFromEnvironment(
    const EnvironmentLookup& environment, ProxyConfig* config,
    std::string* error);

}  // namespace lumo

#endif  // LUMO_NET_PROXY_CONFIG_ENV_H_
