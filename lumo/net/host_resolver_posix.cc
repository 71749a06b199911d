#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>

#include "lumo/net/host_resolver_internal.h"

namespace lumo::internal {

bool SystemResolve(const std::string& host, const std::string& service,
                   std::vector<IPEndPoint>* endpoints) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) {
    return false;
  }
  for (const addrinfo* entry = result; entry != nullptr;
       entry = entry->ai_next) {
    if (entry->ai_addr == nullptr) continue;
    IPEndPoint endpoint;
    if (endpoint.FromSockAddr(entry->ai_addr,
                              static_cast<int>(entry->ai_addrlen))) {
      endpoints->push_back(endpoint);
    }
  }
  freeaddrinfo(result);
  return true;
}

void RegisterForkHandlers(void (*prepare)(), void (*parent)(),
                          void (*child)()) {
  pthread_atfork(prepare, parent, child);
}

}  // namespace lumo::internal
