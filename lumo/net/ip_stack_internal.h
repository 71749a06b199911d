#ifndef LUMO_NET_IP_STACK_INTERNAL_H_
#define LUMO_NET_IP_STACK_INTERNAL_H_

#include <optional>
#include <string_view>
#include <vector>

#include "lumo/net/ip_address.h"
#include "lumo/net/ip_stack.h"

namespace lumo::internal {

// The first default gateway of every network interface, per family, as the
// system reports them. A family is absent when its query failed.
struct DefaultGateways {
  std::optional<std::vector<IPAddress>> ipv4;
  std::optional<std::vector<IPAddress>> ipv6;
};

// Combines the two families into the bit set: a family's bit is set when one
// of its gateways survives a round trip through the address text routines,
// and for IPv6 is not "::".
IPStackType IPStackFromGateways(const DefaultGateways& gateways);

// Asks the system for the gateways. Implemented by the platform file.
DefaultGateways QueryDefaultGateways();

// Parsers of the Linux route tables (/proc/net/route and
// /proc/net/ipv6_route): the gateway of the first usable default route of
// each interface, in table order. Lines that do not parse are skipped.
std::vector<IPAddress> ParseIPv4RouteTable(std::string_view table);
std::vector<IPAddress> ParseIPv6RouteTable(std::string_view table);

}  // namespace lumo::internal

#endif  // LUMO_NET_IP_STACK_INTERNAL_H_
