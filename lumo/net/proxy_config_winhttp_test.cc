#include "lumo/net/proxy_config_winhttp.h"

#include <string>

#include "gtest/gtest.h"
#include "lumo/net/testing/proxy_config_test_util.h"

namespace lumo {
namespace {

// The fixed proxy of the Windows settings, in its two forms: one proxy for
// everything, or one per scheme, where socks= also carries the traffic
// without an entry of its own.
TEST(ProxyConfigFromWinHttpSettingsTest, ReadsTheFixedProxy) {
  struct Case {
    const char* proxy;
    const char* http;
    const char* https;
    const char* other;
  };
  const Case kCases[] = {
      {"", "", "", ""},
      {"proxy.corp:8080", "http proxy.corp:8080", "http proxy.corp:8080",
       "http proxy.corp:8080"},
      {"proxy.corp", "http proxy.corp:80", "http proxy.corp:80",
       "http proxy.corp:80"},
      {"http=h.corp:80;https=s.corp:443", "http h.corp:80", "http s.corp:443",
       ""},
      {"http=h.corp:80;https=s.corp:443;socks=k.corp:1080", "http h.corp:80",
       "http s.corp:443", "socks k.corp:1080"},
      {"http=h.corp:80;socks=k.corp", "http h.corp:80", "socks k.corp:1080",
       "socks k.corp:1080"},
      {"socks=k.corp:1081", "socks k.corp:1081", "socks k.corp:1081",
       "socks k.corp:1081"},
      // Blanks separate entries too; names in any case; ftp= is ignored.
      {" HTTPS=s.corp:3128  ftp=f.corp:21 ", "", "http s.corp:3128", ""},
      // A value may be a URL with its own scheme.
      {"https=socks5://k.corp:1080", "", "socks k.corp:1080", ""},
      {"http=[fd00::1]:3128", "http fd00::1:3128", "", ""},
  };
  const HostPortPair destination("chat.example", 443);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.proxy);
    WinHttpProxySettings settings;
    settings.proxy = c.proxy;
    ProxyConfig config;
    std::string error;
    ASSERT_TRUE(ProxyConfigFromWinHttpSettings(settings, &config, &error))
        << error;
    EXPECT_EQ(testing::DescribeRoutes(config, destination),
              std::string(c.http) + " | " + c.https + " | " + c.other);
  }
}

TEST(ProxyConfigFromWinHttpSettingsTest, ReadsTheBypassList) {
  WinHttpProxySettings settings;
  settings.proxy = "proxy.corp:8080";
  settings.proxy_bypass = "*.corp.example;10.*;<local>";
  ProxyConfig config;
  std::string error;
  ASSERT_TRUE(ProxyConfigFromWinHttpSettings(settings, &config, &error))
      << error;
  for (const char* host : {"mail.corp.example", "10.2.3.4", "intranet"}) {
    EXPECT_TRUE(
        config.ProxyFor(HostPortPair(host, 443), ProxyConfig::Traffic::kHttps)
            .is_direct())
        << host;
  }
  EXPECT_FALSE(config
                   .ProxyFor(HostPortPair("chat.example", 443),
                             ProxyConfig::Traffic::kHttps)
                   .is_direct());
}

// Automatic configuration is reported with its URL and never evaluated:
// the fixed proxy stays what ProxyFor answers.
TEST(ProxyConfigFromWinHttpSettingsTest, ReportsAutomaticConfiguration) {
  WinHttpProxySettings settings;
  settings.auto_detect = true;
  settings.auto_config_url = " http://wpad.corp/proxy.pac ";
  ProxyConfig config;
  std::string error;
  ASSERT_TRUE(ProxyConfigFromWinHttpSettings(settings, &config, &error))
      << error;
  EXPECT_TRUE(config.auto_detect);
  EXPECT_EQ(config.auto_config_url, "http://wpad.corp/proxy.pac");
  EXPECT_FALSE(config.IsEmpty());
  EXPECT_TRUE(config
                  .ProxyFor(HostPortPair("chat.example", 443),
                            ProxyConfig::Traffic::kHttps)
                  .is_direct());
}

TEST(ProxyConfigFromWinHttpSettingsTest, RefusesBadSettings) {
  struct Case {
    const char* proxy;
    const char* bypass;
    const char* reason;
  };
  const Case kCases[] = {
      {"telnet=t.corp:23", "", "unknown entry \"telnet=\""},
      {"https=s.corp:70000", "", "the system's https proxy has a port"},
      {"s.corp:http", "", "the system's proxy has a port"},
      {"http=ftp://h.corp", "", "the system's http proxy has the scheme"},
      {"proxy.corp:8080;socks=k.corp", "", "names both"},
      {"proxy.corp:8080", "ok;<remote>",
       "the system's proxy bypass list entry \"<remote>\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.proxy);
    WinHttpProxySettings settings;
    settings.proxy = c.proxy;
    settings.proxy_bypass = c.bypass;
    ProxyConfig config;
    config.auto_config_url = "kept";
    std::string error;
    EXPECT_FALSE(ProxyConfigFromWinHttpSettings(settings, &config, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(config.auto_config_url, "kept");
    EXPECT_TRUE(config.https_proxy.is_direct());
  }
}

}  // namespace
}  // namespace lumo
