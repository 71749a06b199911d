#ifndef LUMO_NET_HOST_RESOLVER_INTERNAL_H_
#define LUMO_NET_HOST_RESOLVER_INTERNAL_H_

#include <functional>
#include <string>
#include <vector>

#include "lumo/net/ip_endpoint.h"

namespace lumo::internal {

// Asks the system resolver for `host` and `service` (a decimal port) with no
// hints at all: any family, socket type and protocol. On success appends
// every answer that is an IPv4 or IPv6 address to `*endpoints`, in the
// resolver's order and with repeats, and returns true.
bool SystemResolve(const std::string& host, const std::string& service,
                   std::vector<IPEndPoint>* endpoints);

// True when the system resolver answers `host` from the hosts file alone,
// quickly and without asking any server: host lookups consult the hosts file
// first, the file is small enough to scan in well under a millisecond, and
// it lists the name (compared ignoring ASCII case) on a line whose address
// the system resolver accepts (a line with a malformed address is skipped
// by it, and its names go to DNS). Such a lookup is cheap enough to make in
// place. Cheap to ask: the two configuration files are read again only when
// they change. Thread-safe. Implemented by the platform file.
bool IsHostsFileName(const std::string& host);

// Runs `work` on one of the resolver threads: blocking lookups wait there
// instead of on a loop. Threads start on demand, up to a small number
// (further work queues in order of arrival), and end after idling a while.
// Thread-safe; never blocks on a lookup.
void PostResolverWork(std::function<void()> work);

// Calls `prepare` before a fork(), and `parent` and `child` in the two
// processes after it (pthread_atfork), so that state guarded by a lock
// survives a fork made while another thread holds it. Implemented by the
// platform file.
void RegisterForkHandlers(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace lumo::internal

#endif  // LUMO_NET_HOST_RESOLVER_INTERNAL_H_
