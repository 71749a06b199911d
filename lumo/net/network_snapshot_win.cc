// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>

#include "lumo/net/ip_endpoint.h"
#include "lumo/net/network_snapshot_internal.h"

namespace lumo::internal {

std::optional<std::vector<std::string>> ListInterfaceAddresses() {
  constexpr ULONG kFlags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                           GAA_FLAG_SKIP_DNS_SERVER;
  // The list may grow between the sizing query and the real one; the query
  // then says how much it wants, and is asked again.
  ULONG size = 16 * 1024;
  std::vector<uint64_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW;
       ++attempt) {
    buffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    result = GetAdaptersAddresses(
        AF_UNSPEC, kFlags, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  std::vector<std::string> lines;
  // An empty list (no adapter at all) is an answer too.
  if (result == ERROR_NO_DATA) return lines;
  if (result != ERROR_SUCCESS) return std::nullopt;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
       adapter != nullptr; adapter = adapter->Next) {
    if (adapter->OperStatus != IfOperStatusUp) continue;
    for (const IP_ADAPTER_UNICAST_ADDRESS* unicast =
             adapter->FirstUnicastAddress;
         unicast != nullptr; unicast = unicast->Next) {
      const SOCKET_ADDRESS& address = unicast->Address;
      if (address.lpSockaddr == nullptr) continue;
      const int family = address.lpSockaddr->sa_family;
      if (family != AF_INET && family != AF_INET6) continue;
      IPEndPoint endpoint;
      if (!endpoint.FromSockAddr(address.lpSockaddr, address.iSockaddrLength)) {
        continue;
      }
      lines.push_back(
          std::string(adapter->AdapterName ? adapter->AdapterName : "") + " " +
          endpoint.address().ToString());
    }
  }
  return lines;
}

}  // namespace lumo::internal
