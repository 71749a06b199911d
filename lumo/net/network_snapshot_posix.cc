/*
 * Lists addresses as "name address" lines for interfaces that are up, IPv4 and IPv6 alone; nullopt
 * means the system list could not be read, while an empty vector means nothing qualified.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "lumo/net/network_snapshot_internal.h"

namespace lumo::internal {

std::optional<std::vector<std::string>> ListInterfaceAddresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<std::string> lines;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // An entry may carry no address at all, so the pointer is tested before its family is read.
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    char text[INET6_ADDRSTRLEN] = {};
    const int family = entry->ifa_addr->sa_family;
    const void* bytes = nullptr;
    if (family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
    } else if (family == AF_INET6) {
      bytes =
          &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr;
    } else {
      continue;
    }
    // INET6_ADDRSTRLEN also has room for the shorter IPv4 text.
    if (::inet_ntop(family, bytes, text, sizeof(text)) == nullptr) continue;
    lines.push_back(std::string(entry->ifa_name ? entry->ifa_name : "") + " " +
                    text);
  }
  ::freeifaddrs(list);
  return lines;
}

}  // namespace lumo::internal
