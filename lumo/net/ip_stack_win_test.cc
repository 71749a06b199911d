// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_stack.h"
#include "lumo/net/ip_stack_internal.h"

namespace lumo {
namespace {

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr &&
         GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The adapter list answers for both families, and the detected stack is
// what its gateways say.
TEST(IPStackWinTest, GatewaysOfTheAdapterListDecideTheStack) {
  const internal::DefaultGateways gateways = internal::QueryDefaultGateways();
  ASSERT_TRUE(gateways.ipv4.has_value());
  // Wine 8 refuses the IPv6 query with gateways (it answers 9852); Windows
  // answers it.
  if (!RunningUnderWine()) {
    ASSERT_TRUE(gateways.ipv6.has_value());
  }
  if (!gateways.ipv6) {
    EXPECT_EQ(DetectIPStack() & IP_STACK_IPV6, 0);
    return;
  }
  for (const IPAddress& gateway : *gateways.ipv4) {
    EXPECT_TRUE(gateway.IsIPv4()) << gateway.ToString();
  }
  for (const IPAddress& gateway : *gateways.ipv6) {
    EXPECT_TRUE(gateway.IsIPv6()) << gateway.ToString();
  }
  EXPECT_EQ(DetectIPStack(), internal::IPStackFromGateways(gateways));
}

// The same count as a direct query of the system, one gateway per adapter.
TEST(IPStackWinTest, OneGatewayPerAdapterThatHasOne) {
  ULONG size = 64 * 1024;
  std::vector<char> buffer(size);
  auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ASSERT_EQ(GetAdaptersAddresses(AF_INET, GAA_FLAG_INCLUDE_GATEWAYS, nullptr,
                                 adapters, &size),
            static_cast<ULONG>(ERROR_SUCCESS));
  size_t with_gateway = 0;
  for (auto* a = adapters; a != nullptr; a = a->Next) {
    if (a->FirstGatewayAddress != nullptr) ++with_gateway;
  }
  EXPECT_EQ(internal::QueryDefaultGateways().ipv4->size(), with_gateway);
}

}  // namespace
}  // namespace lumo
