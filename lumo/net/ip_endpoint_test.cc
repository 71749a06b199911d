/*
 * Checks the platform-independent side of IPEndPoint: its empty state, text forms, family,
 * equality and ordering. Expected texts are written out literally, so they pin the exact format,
 * including the brackets that keep an IPv6 address apart from its port.
 */
#include "lumo/net/ip_endpoint.h"

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/testing/address_literals.h"

namespace lumo {
namespace {

using testing::Address;

TEST(IPEndPointTest, DefaultIsEmpty) {
  IPEndPoint endpoint;
  EXPECT_TRUE(endpoint.address().empty());
  EXPECT_EQ(endpoint.port(), 0);
  EXPECT_EQ(endpoint.GetFamily(), ADDRESS_FAMILY_UNSPECIFIED);
  EXPECT_EQ(endpoint.ToString(), "");
  EXPECT_EQ(endpoint.ToStringWithoutPort(), "");
}

TEST(IPEndPointTest, Text) {
  struct Case {
    const char* address;
    uint16_t port;
    const char* with_port;
    AddressFamily family;
  };
  // The mapped address prints in plain hexadecimal groups: 1.2 becomes 0x0102 and 3.4 becomes
  // 0x0304, hence ::ffff:102:304. It also stays in the IPv6 family.
  const Case cases[] = {
      {"10.0.0.1", 80, "10.0.0.1:80", ADDRESS_FAMILY_IPV4},
      {"::1", 443, "[::1]:443", ADDRESS_FAMILY_IPV6},
      {"::ffff:1.2.3.4", 65535, "[::ffff:102:304]:65535", ADDRESS_FAMILY_IPV6},
      {"0.0.0.0", 0, "0.0.0.0:0", ADDRESS_FAMILY_IPV4},
  };
  for (const Case& c : cases) {
    const IPEndPoint endpoint(Address(c.address), c.port);
    EXPECT_EQ(endpoint.port(), c.port);
    EXPECT_EQ(endpoint.ToString(), c.with_port);
    EXPECT_EQ(endpoint.ToStringWithoutPort(), Address(c.address).ToString());
    EXPECT_EQ(endpoint.GetFamily(), c.family);
  }
}

TEST(IPEndPointTest, EqualityAndOrder) {
  const IPEndPoint a(Address("10.0.0.1"), 80);
  EXPECT_EQ(a, IPEndPoint(Address("10.0.0.1"), 80));
  EXPECT_NE(a, IPEndPoint(Address("10.0.0.1"), 81));
  EXPECT_NE(a, IPEndPoint(Address("10.0.0.2"), 80));
  // An IPv4 address and its IPv6-mapped form are different endpoints.
  EXPECT_NE(a, IPEndPoint(Address("::ffff:10.0.0.1"), 80));

  std::vector<IPEndPoint> endpoints = {
      IPEndPoint(Address("::1"), 1),      IPEndPoint(Address("10.0.0.2"), 1),
      IPEndPoint(Address("10.0.0.1"), 9), IPEndPoint(Address("10.0.0.1"), 2),
      IPEndPoint(Address("::"), 65535),
  };
  // IPv4 sorts before IPv6, then the address decides, then the port. That is why [::]:65535
  // precedes [::1]:1 despite its larger port.
  std::sort(endpoints.begin(), endpoints.end());
  std::vector<std::string> texts;
  for (const IPEndPoint& e : endpoints) texts.push_back(e.ToString());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"10.0.0.1:2", "10.0.0.1:9", "10.0.0.2:1",
                                      "[::]:65535", "[::1]:1"}));
  // std::sort needs a strict ordering, in which no element is less than itself.
  EXPECT_FALSE(a < a);
}

}  // namespace
}  // namespace lumo
