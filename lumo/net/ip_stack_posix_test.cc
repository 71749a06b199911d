#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_stack.h"
#include "lumo/net/ip_stack_internal.h"
#include "lumo/net/testing/address_literals.h"
#include "lumo/net/testing/isolated_network.h"
#include "lumo/net/testing/skip_unless.h"

namespace lumo {
namespace {

using internal::ParseIPv4RouteTable;
using internal::ParseIPv6RouteTable;
using testing::Address;
using testing::Texts;

// The layout of /proc/net/route: addresses are the 32-bit words as stored in
// memory, printed in hexadecimal, so 192.0.2.1 shows as 010200C0 on a
// little-endian machine. The test builds the words the same way.
std::string Word(const char* literal) {
  IPAddress address = Address(literal);
  uint32_t word;
  std::memcpy(&word, address.bytes().data(), 4);
  char text[9];
  std::snprintf(text, sizeof(text), "%08X", word);
  return text;
}

std::string Row(const char* iface, const char* dest, const char* gateway,
                const char* flags, const char* mask) {
  return std::string(iface) + "\t" + Word(dest) + "\t" + Word(gateway) + "\t" +
         flags + "\t0\t0\t0\t" + Word(mask) + "\t0\t0\t0\n";
}

TEST(IPStackTest, ParsesIPv4RouteTable) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\t"
      "Window\tIRTT\n" +
      // Not default routes.
      Row("eth0", "192.0.2.0", "0.0.0.0", "0001", "255.255.255.0") +
      Row("eth0", "0.0.0.0", "198.51.100.9", "0003", "255.0.0.0") +
      // The first default route of eth0 counts, the second does not.
      Row("eth0", "0.0.0.0", "192.0.2.1", "0003", "0.0.0.0") +
      Row("eth0", "0.0.0.0", "192.0.2.2", "0003", "0.0.0.0") +
      // Down, then reject: skipped, so wlan0's third route is its first.
      Row("wlan0", "0.0.0.0", "10.0.0.1", "0002", "0.0.0.0") +
      Row("wlan0", "0.0.0.0", "10.0.0.2", "0203", "0.0.0.0") +
      Row("wlan0", "0.0.0.0", "10.0.0.3", "0003", "0.0.0.0") +
      // A default route over a point-to-point link has no gateway.
      Row("ppp0", "0.0.0.0", "0.0.0.0", "0001", "0.0.0.0") + "garbage line\n" +
      "eth1\tZZZZZZZZ\t00000000\t0003\t0\t0\t0\t00000000\n";
  EXPECT_EQ(Texts(ParseIPv4RouteTable(table)),
            (std::vector<std::string>{"192.0.2.1", "10.0.0.3", "0.0.0.0"}));
  EXPECT_TRUE(ParseIPv4RouteTable("").empty());
}

TEST(IPStackTest, ParsesIPv6RouteTable) {
  const std::string zeros(32, '0');
  auto row = [&](const std::string& dest, const char* plen,
                 const std::string& next_hop, const char* flags,
                 const char* iface) {
    return dest + " " + plen + " " + zeros + " 00 " + next_hop +
           " 00000400 00000001 00000000 " + flags + "     " + iface + "\n";
  };
  const std::string gateway1 = "20010db80000000000000000000000fe";
  const std::string gateway2 = "fe800000000000000000000000000001";
  const std::string table =
      // A prefix route, not a default route.
      row("20010db8000000000000000000000000", "40", zeros, "00000001", "v0") +
      // The kernel's unreachable default on lo is a reject route.
      row(zeros, "00", zeros, "00200200", "lo") +
      row(zeros, "00", gateway1, "00000003", "v0") +
      row(zeros, "00", gateway2, "00000003", "v0") +
      // A default route without a next hop reads as "::".
      row(zeros, "00", zeros, "00000001", "tun0") +
      row(zeros, "00", gateway2, "00000003", "v1") + "short line\n";
  EXPECT_EQ(Texts(ParseIPv6RouteTable(table)),
            (std::vector<std::string>{"2001:db8::fe", "::", "fe80::1"}));
  EXPECT_TRUE(ParseIPv6RouteTable("").empty());
}

// Real route tables of a network namespace that the test builds: nothing,
// then an IPv4 default route, then an IPv6 one too, then only IPv6. The
// interfaces are a veth pair inside the namespace; no traffic is sent.
TEST(IPStackTest, DetectsDefaultRoutesOfTheNetworkNamespace) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    using testing::RunTool;
    // Only lo: its IPv6 table holds the kernel's reject default route.
    EXPECT_EQ(DetectIPStack(), IP_STACK_NONE);

    ASSERT_EQ(RunTool("ip", {"link", "add", "v0", "type", "veth", "peer",
                             "name", "v1"}),
              0);
    ASSERT_EQ(RunTool("ip", {"link", "set", "v0", "up"}), 0);
    ASSERT_EQ(RunTool("ip", {"link", "set", "v1", "up"}), 0);
    ASSERT_EQ(RunTool("ip", {"addr", "add", "192.0.2.1/24", "dev", "v0"}), 0);
    ASSERT_EQ(RunTool("ip", {"-6", "addr", "add", "2001:db8::1/64", "dev", "v0",
                             "nodad"}),
              0);
    // Addresses alone give no gateway.
    EXPECT_EQ(DetectIPStack(), IP_STACK_NONE);

    ASSERT_EQ(RunTool("ip", {"route", "add", "default", "via", "192.0.2.254"}),
              0);
    EXPECT_EQ(DetectIPStack(), IP_STACK_IPV4);

    ASSERT_EQ(RunTool("ip", {"-6", "route", "add", "default", "via",
                             "2001:db8::fe", "dev", "v0"}),
              0);
    EXPECT_EQ(DetectIPStack(), IP_STACK_DUAL);

    ASSERT_EQ(RunTool("ip", {"route", "del", "default"}), 0);
    EXPECT_EQ(DetectIPStack(), IP_STACK_IPV6);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork({}, body));
}

}  // namespace
}  // namespace lumo
