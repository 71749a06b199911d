/*
 * Reduces the default gateways reported by the system to a bit set of usable IP families.
 * DetectIPStack queries the gateways and hands them to IPStackFromGateways, which sets a family's
 * bit at its first acceptable gateway and stops looking there. No state is kept between calls.
 */
#include "lumo/net/ip_stack.h"

#include <cstring>

#include "lumo/net/address_text.h"
#include "lumo/net/ip_stack_internal.h"

namespace lumo {

namespace internal {

namespace {

// Whether the gateway's text parses back into an address of its family;
// gives the text in `*text`.
bool RoundTrips(const IPAddress& gateway, std::string* text) {
  const int family = ConvertAddressFamily(GetAddressFamily(gateway));
  char buffer[100] = {};
  // Zero is the success value of both text routines as used here.
  if (inet_ntop(family, gateway.bytes().data(), buffer, sizeof(buffer)) != 0) {
    return false;
  }
  // Sized for the larger family, so it holds either result.
  uint8_t parsed[IPAddress::kIPv6AddressSize];
  if (inet_pton(family, buffer, parsed) != 0) return false;
  *text = buffer;
  return true;
}

}  // namespace

IPStackType IPStackFromGateways(const DefaultGateways& gateways) {
  int stack = IP_STACK_NONE;
  if (gateways.ipv4) {
    for (const IPAddress& gateway : *gateways.ipv4) {
      std::string text;
      if (gateway.IsIPv4() && RoundTrips(gateway, &text)) {
        stack |= IP_STACK_IPV4;
        break;
      }
    }
  }
  if (gateways.ipv6) {
    for (const IPAddress& gateway : *gateways.ipv6) {
      std::string text;
      // A "::" entry is passed over without ending the search, so a later gateway can still set
      // the bit.
      if (gateway.IsIPv6() && RoundTrips(gateway, &text) && text != "::") {
        stack |= IP_STACK_IPV6;
        break;
      }
    }
  }
  return static_cast<IPStackType>(stack);
}

}  // namespace internal

IPStackType DetectIPStack() {
  return internal::IPStackFromGateways(internal::QueryDefaultGateways());
}

}  // namespace lumo
