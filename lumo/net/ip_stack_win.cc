// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdint>
#include <optional>
#include <vector>

#include "lumo/net/ip_endpoint.h"
#include "lumo/net/ip_stack_internal.h"

namespace lumo::internal {

namespace {

// The first gateway of every adapter that has one of `family`, or nothing
// when the adapters cannot be listed. The buffer is first sized by a query
// over every family without flags.
std::optional<std::vector<IPAddress>> AdapterGateways(ULONG family) {
  ULONG size = 0;
  GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, nullptr, &size);
  // That size leaves out the gateways, so the query may still want more; it
  // then says how much, and is asked again (the list may grow meanwhile).
  std::vector<uint64_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW;
       ++attempt) {
    buffer.assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    if (buffer.empty()) return std::nullopt;
    result = GetAdaptersAddresses(
        family, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
        reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != ERROR_SUCCESS) return std::nullopt;
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  std::vector<IPAddress> gateways;
  for (const IP_ADAPTER_ADDRESSES* adapter = adapters; adapter != nullptr;
       adapter = adapter->Next) {
    const IP_ADAPTER_GATEWAY_ADDRESS_LH* gateway = adapter->FirstGatewayAddress;
    if (gateway == nullptr || gateway->Address.lpSockaddr == nullptr) {
      continue;
    }
    if (gateway->Address.lpSockaddr->sa_family != family) continue;
    IPEndPoint endpoint;
    if (endpoint.FromSockAddr(gateway->Address.lpSockaddr,
                              gateway->Address.iSockaddrLength)) {
      gateways.push_back(endpoint.address());
    }
  }
  return gateways;
}

}  // namespace

DefaultGateways QueryDefaultGateways() {
  DefaultGateways gateways;
  gateways.ipv4 = AdapterGateways(AF_INET);
  gateways.ipv6 = AdapterGateways(AF_INET6);
  return gateways;
}

}  // namespace lumo::internal
