#include "lumo/net/host_resolver.h"

#include <algorithm>
#include <string>
#include <utility>

#include "lumo/base/itoa.h"
#include "lumo/net/host_resolver_internal.h"

namespace lumo {

bool ResolveHost(const HostPortPair& host_port, ResolveHostCallback callback) {
  std::vector<IPEndPoint> addresses;
  // The system resolver reads the host up to its first NUL, so a host with
  // one inside would silently resolve a different name.
  const std::string& host = host_port.host();
  if (host.empty() || host.find('\0') != std::string::npos) {
    callback(false, addresses);
    return false;
  }

  std::string service;
  Itoa(host_port.port(), 10, &service);

  std::vector<IPEndPoint> answers;
  if (!internal::SystemResolve(host, service, &answers)) {
    callback(false, addresses);
    return false;
  }

  // Without a socket type in the hints each address comes back once per
  // type; keep the first of every repeat. The lists are a handful of
  // entries, so a linear search is the cheapest way.
  for (IPEndPoint& endpoint : answers) {
    if (std::find(addresses.begin(), addresses.end(), endpoint) ==
        addresses.end()) {
      addresses.push_back(std::move(endpoint));
    }
  }
  callback(true, addresses);
  return true;
}

}  // namespace lumo
