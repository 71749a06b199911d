#include <string>

#include "gtest/gtest.h"
#include "lumo/net/proxy_config_system.h"
#include "lumo/net/testing/internet_settings_win.h"
#include "lumo/net/testing/proxy_config_test_util.h"

namespace lumo {
namespace {

using testing::InternetSettings;

// The settings a user makes in Internet Options, written where the system
// keeps them, come back through the system's call as the config they name.
TEST(ProxyConfigFromSystemTest, ReadsWhatTheUserSet) {
  struct Case {
    const char* name;
    InternetSettings settings;
    const char* destination;
    const char* routes;  // DescribeRoutes: http | https | other
    bool auto_detect;
    const char* auto_config_url;
  };
  const Case kCases[] = {
      {"nothing set", {}, "example.com", " |  | ", false, ""},
      {"one proxy",
       {false, "", "127.0.0.1:3128", ""},
       "example.com",
       "http 127.0.0.1:3128 | http 127.0.0.1:3128 | http 127.0.0.1:3128",
       false,
       ""},
      {"per scheme",
       {false, "", "http=h.corp:8080;https=s.corp:8443;socks=k.corp", ""},
       "example.com",
       "http h.corp:8080 | http s.corp:8443 | socks k.corp:1080",
       false,
       ""},
      {"bypassed by a pattern",
       {false, "", "p.corp:3128", "*.corp.example;<local>"},
       "mail.corp.example",
       " |  | ",
       false,
       ""},
      {"bypassed as <local>",
       {false, "", "p.corp:3128", "*.corp.example;<local>"},
       "intranet",
       " |  | ",
       false,
       ""},
      {"not bypassed",
       {false, "", "p.corp:3128", "*.corp.example;<local>"},
       "example.com",
       "http p.corp:3128 | http p.corp:3128 | http p.corp:3128",
       false,
       ""},
      {"PAC script",
       {false, "http://wpad.corp/proxy.pac", "", ""},
       "example.com",
       " |  | ",
       false,
       "http://wpad.corp/proxy.pac"},
      {"automatic detection",
       {true, "", "", ""},
       "example.com",
       " |  | ",
       true,
       ""},
  };
  testing::ScopedInternetSettings scoped;
  ASSERT_TRUE(scoped.ok());
  for (const Case& c : kCases) {
    ASSERT_TRUE(scoped.Write(c.settings)) << c.name;
    ProxyConfig config;
    std::string error;
    ASSERT_TRUE(ProxyConfigFromSystem(&config, &error))
        << c.name << ": " << error;
    EXPECT_EQ(testing::DescribeRoutes(config, HostPortPair(c.destination, 443)),
              c.routes)
        << c.name;
    EXPECT_EQ(config.auto_detect, c.auto_detect) << c.name;
    EXPECT_EQ(config.auto_config_url, c.auto_config_url) << c.name;
  }
}

// A user who never set anything connects directly. (Windows and Wine then
// report "Automatically detect settings", their default.)
TEST(ProxyConfigFromSystemTest, NoSettingsAtAllNameNoProxy) {
  testing::ScopedInternetSettings scoped;
  ASSERT_TRUE(scoped.ok());
  ASSERT_TRUE(scoped.Clear());
  ProxyConfig config;
  std::string error;
  ASSERT_TRUE(ProxyConfigFromSystem(&config, &error)) << error;
  EXPECT_EQ(testing::DescribeRoutes(config, HostPortPair("example.com", 80)),
            " |  | ");
  EXPECT_EQ(config.auto_config_url, "");
}

// A setting the library cannot use is refused as a whole, with a reason
// that never holds the credentials, and the caller's config stays as it
// was.
TEST(ProxyConfigFromSystemTest, RefusesBadSettingsWithoutCredentials) {
  const InternetSettings kBad[] = {
      {false, "", "socks=u:s3cr3t-pw@k.corp:99999", ""},
      {false, "", "http=u:s3cr3t-pw@h.corp:8080;gopherx=g:70", ""},
      {false, "", "u:s3cr3t-pw@p.corp:3128;socks=k.corp", ""},
      {false, "", "p.corp:3128", "10.0.0.0/99"},
  };
  testing::ScopedInternetSettings scoped;
  ASSERT_TRUE(scoped.ok());
  for (const InternetSettings& settings : kBad) {
    ASSERT_TRUE(scoped.Write(settings));
    ProxyConfig config;
    config.fallback_proxy = ProxyServer(ProxyServer::SCHEME_SOCKS,
                                        HostPortPair("kept", 1), ProxyAuth());
    std::string error;
    EXPECT_FALSE(ProxyConfigFromSystem(&config, &error)) << settings.proxy;
    EXPECT_FALSE(error.empty()) << settings.proxy;
    EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
    EXPECT_EQ(testing::DescribeProxy(config.fallback_proxy), "socks kept:1");
  }
}

}  // namespace
}  // namespace lumo
