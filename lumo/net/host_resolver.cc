#include "lumo/net/host_resolver.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "lumo/base/itoa.h"
#include "lumo/base/source_location.h"
#include "lumo/net/host_resolver_internal.h"
#include "lumo/net/ip_address.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {

namespace {

// The system resolver reads the host up to its first NUL, so a host with one
// inside would silently resolve a different name.
bool IsResolvableHost(const std::string& host) {
  return !host.empty() && host.find('\0') == std::string::npos;
}

// Asks the system resolver. Without a socket type in the hints each address
// comes back once per type; keep the first of every repeat. The lists are a
// handful of entries, so a linear search is the cheapest way.
bool Lookup(const HostPortPair& host_port, std::vector<IPEndPoint>* addresses) {
  std::string service;
  Itoa(host_port.port(), 10, &service);
  std::vector<IPEndPoint> answers;
  if (!internal::SystemResolve(host_port.host(), service, &answers)) {
    return false;
  }
  for (IPEndPoint& endpoint : answers) {
    if (std::find(addresses->begin(), addresses->end(), endpoint) ==
        addresses->end()) {
      addresses->push_back(std::move(endpoint));
    }
  }
  return true;
}

}  // namespace

bool ResolveHost(const HostPortPair& host_port, ResolveHostCallback callback) {
  std::vector<IPEndPoint> addresses;
  const bool success =
      IsResolvableHost(host_port.host()) && Lookup(host_port, &addresses);
  if (!success) addresses.clear();
  callback(success, addresses);
  return success;
}

// Shared by the request, the resolver thread and the reply task. The
// callback is touched on the requesting thread only; the resolver thread
// reads the immutable host and runner, and the cancelled flag.
struct HostResolveRequest::State {
  HostPortPair host_port;
  std::shared_ptr<SingleThreadTaskRunner> origin;
  ResolveHostCallback callback;
  // Set when the request is destroyed, so that a lookup still queued for a
  // resolver thread is skipped instead of holding the thread for as long as
  // the system resolver takes.
  std::atomic<bool> cancelled{false};
};

HostResolveRequest::HostResolveRequest(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

HostResolveRequest::~HostResolveRequest() {
  state_->cancelled.store(true, std::memory_order_relaxed);
  // The callback's captures are released here, on the owning thread; a
  // reply arriving later finds no callback and is dropped.
  state_->callback = nullptr;
}

std::unique_ptr<HostResolveRequest> ResolveHostAsync(
    const HostPortPair& host_port, ResolveHostCallback callback) {
  const std::string& host = host_port.host();
  if (!IsResolvableHost(host)) {
    callback(false, {});
    return nullptr;
  }
  // A literal needs no resolver: it names its one endpoint.
  IPAddress literal;
  if (literal.AssignFromIPLiteral(host)) {
    callback(true, {IPEndPoint(literal, host_port.port())});
    return nullptr;
  }
  // The system resolver answers a hosts-file name without waiting for
  // anyone, faster than a trip to a resolver thread and back.
  if (internal::IsHostsFileName(host)) {
    ResolveHost(host_port, std::move(callback));
    return nullptr;
  }

  auto state = std::make_shared<HostResolveRequest::State>();
  state->host_port = host_port;
  state->origin = ThreadTaskRunnerHandle::Get();
  state->callback = std::move(callback);
  internal::PostResolverWork([state] {
    // Nobody waits for the answer any more. A lookup cancelled after this
    // point runs to its end; its reply finds no callback.
    if (state->cancelled.load(std::memory_order_relaxed)) return;
    std::vector<IPEndPoint> addresses;
    const bool success = Lookup(state->host_port, &addresses);
    if (!success) addresses.clear();
    if (state->cancelled.load(std::memory_order_relaxed)) return;
    // When the origin's loop has ended the reply is dropped with the task.
    state->origin->PostTask(
        LUMO_FROM_HERE, [state, success, addresses = std::move(addresses)] {
          if (!state->callback) return;  // cancelled
          ResolveHostCallback callback = std::move(state->callback);
          state->callback = nullptr;
          callback(success, addresses);
        });
  });
  return std::make_unique<HostResolveRequest>(std::move(state));
}

}  // namespace lumo
