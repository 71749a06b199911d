#include "lumo/net/host_resolver.h"

#include <algorithm>
#include <string>
#include <utility>

#include "lumo/base/itoa.h"
#include "lumo/net/host_resolver_internal.h"

namespace lumo {

bool ResolveHost(const HostPortPair& host_port, ResolveHostCallback callback) {
  std::vector<IPEndPoint> addresses;
  if (host_port.host().empty()) {
    callback(false, addresses);
    return false;
  }

  std::string service;
  Itoa(host_port.port(), 10, &service);

  std::vector<IPEndPoint> answers;
  if (!internal::SystemResolve(host_port.host(), service, &answers)) {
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
