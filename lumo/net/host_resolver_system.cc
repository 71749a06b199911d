/*
 * Asks the platform's getaddrinfo for a host and service and appends each answer that converts to
 * an IPEndPoint, in the order received.
 */
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "lumo/net/host_resolver_internal.h"
#include "lumo/net/socket_helpers.h"

namespace lumo::internal {

bool SystemResolve(const std::string& host, const std::string& service,
                   std::vector<IPEndPoint>* endpoints) {
  // On Windows getaddrinfo is part of Winsock, which must be started first.
  EnsureWinsockInit();
  addrinfo hints;
  // Zeroed hints leave family and socket type open, so IPv4 and IPv6 answers both qualify and one
  // address may appear once per socket type; repeats are kept here.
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

}  // namespace lumo::internal
