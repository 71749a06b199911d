#ifndef LUMO_NET_HOST_RESOLVER_H_
#define LUMO_NET_HOST_RESOLVER_H_

#include <functional>
#include <memory>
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

// A lookup started by ResolveHostAsync that has not answered yet. Destroying
// it cancels the lookup: its callback never runs. A lookup still waiting for
// a resolver thread is then skipped, so it holds none; one that the system
// resolver is already answering runs to its end, and the answer is dropped.
// Belongs to the thread that started it.
class LUMO_EXPORT HostResolveRequest {
 public:
  struct State;

  explicit HostResolveRequest(std::shared_ptr<State> state);
  HostResolveRequest(const HostResolveRequest&) = delete;
  HostResolveRequest& operator=(const HostResolveRequest&) = delete;
  ~HostResolveRequest();

 private:
  std::shared_ptr<State> state_;
};

// Resolves `host_port` like ResolveHost, with the same answers, without
// blocking the calling thread: the system resolver is asked on one of a few
// process-wide resolver threads, and `callback` then runs on the calling
// thread, which must have a task runner (ThreadTaskRunnerHandle::IsSet()).
//
// Returns null when the answer was known at once, after `callback` has run
// (an empty host or one holding a NUL: failure; an IPv4 or IPv6 literal:
// that one endpoint; a name listed in the hosts file, which the system
// resolver reads first, on a line whose address it accepts: its answer,
// looked up in place, unless the file is too large to scan quickly, over
// 32 KiB). Otherwise returns the
// pending request, and `callback` runs exactly once from a later task unless
// the request is destroyed first; the request may be destroyed inside its own
// callback. When the calling thread's loop has ended before the answer arrives,
// the callback never runs and is destroyed on another thread. `callback` must
// not be empty. Never logs.
LUMO_EXPORT std::unique_ptr<HostResolveRequest> ResolveHostAsync(
    const HostPortPair& host_port, ResolveHostCallback callback);

}  // namespace lumo

#endif  // LUMO_NET_HOST_RESOLVER_H_
