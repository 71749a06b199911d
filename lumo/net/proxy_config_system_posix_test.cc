#include <string>

#include "gtest/gtest.h"
#include "lumo/net/proxy_config_system.h"
#include "lumo/net/testing/proxy_config_test_util.h"

namespace lumo {
namespace {

// Only Windows keeps proxy settings for every program: elsewhere the call
// says so, and leaves the caller's config alone.
TEST(ProxyConfigFromSystemTest, SaysItIsNotAvailableHere) {
  ProxyConfig config;
  config.fallback_proxy = ProxyServer(ProxyServer::SCHEME_SOCKS,
                                      HostPortPair("kept", 1), ProxyAuth());
  std::string error;
  EXPECT_FALSE(ProxyConfigFromSystem(&config, &error));
  EXPECT_NE(error.find("not available on this system"), std::string::npos)
      << error;
  EXPECT_EQ(testing::DescribeProxy(config.fallback_proxy), "socks kept:1");
}

}  // namespace
}  // namespace lumo
