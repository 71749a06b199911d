/*
 * Checks how IPStackFromGateways turns gateway lists into the bit set, with hand-built lists so
 * that the result does not depend on the machine's routes. The first test varies lists that are
 * present; the second starts from absent ones, the form a failed query takes.
 */
#include "lumo/net/ip_stack.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_stack_internal.h"
#include "lumo/net/testing/address_literals.h"

namespace lumo {
namespace {

using internal::DefaultGateways;
using internal::IPStackFromGateways;
using testing::Address;
using testing::Texts;

TEST(IPStackTest, BitsFromGateways) {
  struct Case {
    const char* name;
    std::vector<const char*> ipv4;
    std::vector<const char*> ipv6;
    IPStackType want;
  } cases[] = {
      {"none", {}, {}, IP_STACK_NONE},
      {"ipv4", {"192.0.2.1"}, {}, IP_STACK_IPV4},
      {"ipv4 zeros count", {"0.0.0.0"}, {}, IP_STACK_IPV4},
      {"ipv6", {}, {"fe80::1"}, IP_STACK_IPV6},
      {"ipv6 unspecified does not count", {}, {"::"}, IP_STACK_NONE},
      {"ipv6 any real gateway", {}, {"::", "2001:db8::1"}, IP_STACK_IPV6},
      {"dual", {"10.0.0.1"}, {"fe80::1"}, IP_STACK_DUAL},
  };
  for (const Case& c : cases) {
    DefaultGateways gateways;
    // Both lists exist even when a row names no address, so an empty row means a query that worked
    // and found nothing. The push_back calls below also need a value in the optional.
    gateways.ipv4.emplace();
    gateways.ipv6.emplace();
    for (const char* a : c.ipv4) gateways.ipv4->push_back(Address(a));
    for (const char* a : c.ipv6) gateways.ipv6->push_back(Address(a));
    EXPECT_EQ(IPStackFromGateways(gateways), c.want) << c.name;
  }
}

TEST(IPStackTest, FailedQueryLeavesItsBitClear) {
  DefaultGateways gateways;
  EXPECT_EQ(IPStackFromGateways(gateways), IP_STACK_NONE);
  gateways.ipv6 = std::vector<IPAddress>{Address("fe80::1")};
  EXPECT_EQ(IPStackFromGateways(gateways), IP_STACK_IPV6);
  // A gateway of the wrong family is not taken for the other one.
  gateways.ipv4 = std::vector<IPAddress>{Address("fe80::1")};
  // The IPv6 bit still comes from the list set earlier; fe80::1 among the IPv4 gateways sets
  // neither bit.
  EXPECT_EQ(IPStackFromGateways(gateways), IP_STACK_IPV6);
}

}  // namespace
}  // namespace lumo
