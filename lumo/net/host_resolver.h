#ifndef LUMO_NET_HOST_RESOLVER_H_
#define LUMO_NET_HOST_RESOLVER_H_

#include <functional>
#include <vector>

#include "lumo/base/export.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/ip_endpoint.h"

namespace lumo {

// Receives the outcome of ResolveHost: whether the system resolver answered,
// and the endpoints it gave.
using ResolveHostCallback =
    std::function<void(bool success, const std::vector<IPEndPoint>& addresses)>;

// Resolves `host_port` with the system resolver, blocking the calling thread
// until it answers; there is no cancellation. Any address family is asked
// for, and the host is passed as stored (a name, or an IPv4 or IPv6 literal
// without brackets).
//
// Runs `callback` exactly once before returning, with the same success value
// that it returns. On success the list keeps the resolver's order, holds
// each endpoint once (the resolver repeats an address for every socket type)
// and every entry carries the requested port; it may be empty when no answer
// was an IPv4 or IPv6 address. An empty host, or one holding a NUL
// character, fails without consulting the resolver; a resolver failure gives
// (false, empty list) and its reason is not reported. `callback` must not be
// empty: calling it then throws std::bad_function_call. Thread-safe; keeps no
// state. Never logs.
LUMO_EXPORT bool ResolveHost(const HostPortPair& host_port,
                             ResolveHostCallback callback);

}  // namespace lumo

#endif  // LUMO_NET_HOST_RESOLVER_H_
