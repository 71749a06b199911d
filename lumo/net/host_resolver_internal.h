#ifndef LUMO_NET_HOST_RESOLVER_INTERNAL_H_
#define LUMO_NET_HOST_RESOLVER_INTERNAL_H_

#include <string>
#include <vector>

#include "lumo/net/ip_endpoint.h"

namespace lumo::internal {

// Asks the system resolver for `host` and `service` (a decimal port) with no
// hints at all: any family, socket type and protocol. On success appends
// every answer that is an IPv4 or IPv6 address to `*endpoints`, in the
// resolver's order and with repeats, and returns true. Implemented by the
// platform file.
bool SystemResolve(const std::string& host, const std::string& service,
                   std::vector<IPEndPoint>* endpoints);

}  // namespace lumo::internal

#endif  // LUMO_NET_HOST_RESOLVER_INTERNAL_H_
