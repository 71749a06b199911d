#include "lumo/net/proxy_config.h"

#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "gtest/gtest.h"

namespace lumo {
namespace {

constexpr ProxyServer::Scheme kHttp = ProxyServer::SCHEME_HTTP;
constexpr ProxyServer::Scheme kSocks = ProxyServer::SCHEME_SOCKS;

TEST(ParseProxyUrlTest, ReadsSchemeHostPortAndCredentials) {
  struct Case {
    const char* url;
    ProxyServer::Scheme default_scheme;
    ProxyServer::Scheme scheme;
    const char* host;
    unsigned short port;
    const char* user;
    const char* password;
  };
  const Case kCases[] = {
      {"http://proxy.lan:3128", kSocks, kHttp, "proxy.lan", 3128, "", ""},
      {"HTTP://proxy.lan:3128/", kSocks, kHttp, "proxy.lan", 3128, "", ""},
      {"socks5://127.0.0.1:1081", kHttp, kSocks, "127.0.0.1", 1081, "", ""},
      {"socks5h://proxy.lan", kHttp, kSocks, "proxy.lan", 1080, "", ""},
      {"SOCKS5H://proxy.lan:9050", kHttp, kSocks, "proxy.lan", 9050, "", ""},
      // Default ports: the library's for each scheme.
      {"http://proxy.lan", kSocks, kHttp, "proxy.lan", 80, "", ""},
      {"http://proxy.lan:", kSocks, kHttp, "proxy.lan", 80, "", ""},
      {"socks5://proxy.lan", kHttp, kSocks, "proxy.lan", 1080, "", ""},
      // No scheme: the caller's default, as curl takes http.
      {"proxy.lan:8080", kHttp, kHttp, "proxy.lan", 8080, "", ""},
      {"proxy.lan", kSocks, kSocks, "proxy.lan", 1080, "", ""},
      {"  proxy.lan:8080\n", kHttp, kHttp, "proxy.lan", 8080, "", ""},
      // IPv6 in brackets, stored without them.
      {"http://[::1]:3128", kHttp, kHttp, "::1", 3128, "", ""},
      {"socks5://[fd00::7]", kHttp, kSocks, "fd00::7", 1080, "", ""},
      // Credentials, percent-decoded; "+" stays a plus.
      {"http://user:secret@proxy.lan:3128", kHttp, kHttp, "proxy.lan", 3128,
       "user", "secret"},
      {"http://us%65r:p%40ss%3Aw%2Fo+rd@proxy.lan", kHttp, kHttp, "proxy.lan",
       80, "user", "p@ss:w/o+rd"},
      {"socks5://only-user@proxy.lan:1080", kHttp, kSocks, "proxy.lan", 1080,
       "only-user", ""},
      {"socks5://:only-password@proxy.lan", kHttp, kSocks, "proxy.lan", 1080,
       "", "only-password"},
      {"http://user:pa:ss@proxy.lan", kHttp, kHttp, "proxy.lan", 80, "user",
       "pa:ss"},
      // An "@" left unescaped in a password still splits at the last one.
      {"http://user:p@ss@proxy.lan", kHttp, kHttp, "proxy.lan", 80, "user",
       "p@ss"},
      {"user:pw@proxy.lan:3128", kHttp, kHttp, "proxy.lan", 3128, "user", "pw"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    ProxyServer proxy;
    std::string error;
    ASSERT_TRUE(ParseProxyUrl(c.url, c.default_scheme, &proxy, &error))
        << error;
    EXPECT_EQ(proxy.scheme(), c.scheme);
    EXPECT_EQ(proxy.host_port_pair().host(), c.host);
    EXPECT_EQ(proxy.host_port_pair().port(), c.port);
    EXPECT_EQ(proxy.proxy_auth().username, c.user);
    EXPECT_EQ(proxy.proxy_auth().password, c.password);
  }
}

// A setting that cannot be used whole is refused with a reason, and the
// caller's proxy is left as it was: never a half-read proxy. The reason
// names the fault but never the credentials, nor the host or port text
// (which hold part of the password when a character in it was left
// unescaped).
TEST(ParseProxyUrlTest, RefusesBadSettingsWithoutQuotingThem) {
  struct Case {
    std::string url;
    const char* reason;
  };
  const Case kCases[] = {
      {"", "empty"},
      {"   ", "empty"},
      {"ftp://proxy.lan:21", "\"ftp\""},
      {"https://proxy.lan:443", "\"https\""},
      {"socks4://proxy.lan", "\"socks4\""},
      {"socks://proxy.lan", "\"socks\""},
      {"http://proxy.lan:0", "1 to 65535"},
      {"http://proxy.lan:65536", "1 to 65535"},
      {"http://proxy.lan:99999999999", "1 to 65535"},
      {"http://proxy.lan:-1", "1 to 65535"},
      {"http://proxy.lan:80a", "1 to 65535"},
      {"http://", "no proxy host"},
      {"http://user:secret@", "no proxy host"},
      {"http://:8080", "no proxy host"},
      {"http://proxy.lan:3128/path", "path"},
      {"http://proxy.lan?x=1", "path"},
      {"http://us/er:secret@proxy.lan", "path"},
      {"http://proxy lan:3128", "neither a host name"},
      {"http://::1:3128", "neither a host name"},
      {"http://[proxy.lan]:3128", "neither a host name"},
      {"http://[::1]x:3128", "malformed host"},
      {"http://[::1:3128", "malformed host"},
      {"http://user:secret%zz@proxy.lan", "percent escape"},
      {"http://user:secret%4@proxy.lan", "percent escape"},
      {"http://user:sec%0Aret@proxy.lan", "CR or LF"},
      {"http://user:sec%00ret@proxy.lan", "NUL"},
      {"socks5://user:" + std::string(256, 's') + "@proxy.lan", "255 bytes"},
      {"socks5://" + std::string(256, 'u') + ":secret@proxy.lan", "255 bytes"},
      {"user:pa://ss@proxy.lan", "scheme"},
      // A password with an unescaped "/": the error must not show "sec".
      {"http://user:sec/ret@proxy.lan", "path"},
      // With an unescaped "#" the port would be "sec": not shown either.
      {"http://proxy.lan:sec#ret", "path"},
      {"http://user@proxy.lan:sec123", "1 to 65535"},
  };
  const ProxyServer before(kSocks, HostPortPair("kept.lan", 1080),
                           ProxyAuth{"kept-user", "kept-password"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    ProxyServer proxy = before;
    std::string error;
    EXPECT_FALSE(ParseProxyUrl(c.url, kHttp, &proxy, &error));
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_EQ(error.find("sec"), std::string::npos) << error;
    EXPECT_EQ(error.find("proxy.lan"), std::string::npos) << error;
    EXPECT_EQ(proxy, before);
    EXPECT_EQ(proxy.proxy_auth().username, "kept-user");
    EXPECT_EQ(proxy.proxy_auth().password, "kept-password");
  }
}

TEST(ParseProxyUrlTest, NeedsASchemeWhenTheCallerGivesNoDefault) {
  ProxyServer proxy;
  std::string error;
  EXPECT_FALSE(ParseProxyUrl("proxy.lan:3128", ProxyServer::SCHEME_DIRECT,
                             &proxy, &error));
  EXPECT_NE(error.find("no scheme"), std::string::npos) << error;
  EXPECT_TRUE(proxy.is_direct());
  EXPECT_TRUE(ParseProxyUrl("socks5://proxy.lan", ProxyServer::SCHEME_DIRECT,
                            &proxy, &error));
  EXPECT_TRUE(proxy.is_socks());
}

ProxyConfig ConfigWith(const char* http, const char* https,
                       const char* fallback, const char* no_proxy) {
  ProxyConfig config;
  std::string error;
  if (http) {
    EXPECT_TRUE(ParseProxyUrl(http, kHttp, &config.http_proxy, &error));
  }
  if (https) {
    EXPECT_TRUE(ParseProxyUrl(https, kHttp, &config.https_proxy, &error));
  }
  if (fallback) {
    EXPECT_TRUE(ParseProxyUrl(fallback, kHttp, &config.fallback_proxy, &error));
  }
  EXPECT_TRUE(ProxyBypassRules::ParseNoProxyList(no_proxy, &config.bypass_rules,
                                                 &error));
  return config;
}

TEST(ProxyConfigTest, ProxyForPicksByTrafficThenFallsBack) {
  struct Case {
    const char* http;
    const char* https;
    const char* fallback;
    ProxyConfig::Traffic traffic;
    const char* want;  // host of the chosen proxy, "" for direct
  };
  using T = ProxyConfig::Traffic;
  const Case kCases[] = {
      {"h:1", "s:2", "a:3", T::kHttp, "h"},
      {"h:1", "s:2", "a:3", T::kHttps, "s"},
      {"h:1", "s:2", "a:3", T::kOther, "a"},
      {nullptr, nullptr, "a:3", T::kHttp, "a"},
      {nullptr, nullptr, "a:3", T::kHttps, "a"},
      {"h:1", nullptr, nullptr, T::kHttps, ""},
      {"h:1", nullptr, nullptr, T::kOther, ""},
      {nullptr, "s:2", nullptr, T::kOther, ""},
      {nullptr, nullptr, nullptr, T::kHttp, ""},
  };
  for (const Case& c : kCases) {
    const ProxyConfig config = ConfigWith(c.http, c.https, c.fallback, "");
    const ProxyServer proxy =
        config.ProxyFor(HostPortPair("chat.example", 5222), c.traffic);
    EXPECT_EQ(proxy.host_port_pair().host(), c.want);
    EXPECT_EQ(proxy.is_direct(), std::string(c.want).empty());
  }
}

TEST(ProxyConfigTest, BypassedDestinationsGoDirect) {
  const ProxyConfig config =
      ConfigWith("h:1", "s:2", "socks5://u:p@a:3", "corp.example,10.0.0.0/8");
  for (ProxyConfig::Traffic traffic :
       {ProxyConfig::Traffic::kHttp, ProxyConfig::Traffic::kHttps,
        ProxyConfig::Traffic::kOther}) {
    EXPECT_TRUE(
        config.ProxyFor(HostPortPair("chat.corp.example", 5222), traffic)
            .is_direct());
    EXPECT_TRUE(
        config.ProxyFor(HostPortPair("10.1.1.1", 443), traffic).is_direct());
    EXPECT_FALSE(config.ProxyFor(HostPortPair("chat.example", 443), traffic)
                     .is_direct());
  }
  EXPECT_TRUE(config.Bypasses(HostPortPair("corp.example", 1)));
  EXPECT_FALSE(config.Bypasses(HostPortPair("example.com", 1)));
  const ProxyServer other = config.ProxyFor(HostPortPair("chat.example", 5222),
                                            ProxyConfig::Traffic::kOther);
  EXPECT_TRUE(other.is_socks());
  EXPECT_EQ(other.proxy_auth().username, "u");
  EXPECT_EQ(other.proxy_auth().password, "p");
}

TEST(ProxyConfigTest, IsEmptyUntilSomethingIsSet) {
  ProxyConfig config;
  EXPECT_TRUE(config.IsEmpty());
  config.auto_detect = true;
  EXPECT_FALSE(config.IsEmpty());
  config = ProxyConfig();
  config.auto_config_url = "http://wpad/wpad.dat";
  EXPECT_FALSE(config.IsEmpty());
  EXPECT_FALSE(ConfigWith(nullptr, "s:2", nullptr, "").IsEmpty());
  // Bypass rules alone send nothing through a proxy.
  EXPECT_TRUE(ConfigWith(nullptr, nullptr, nullptr, "*").IsEmpty());
}

// The settings object wipes the passwords it held when it goes, moved-from
// or not. A short password lives inside the object itself, so the object's
// own storage shows whether it was wiped.
TEST(ProxyConfigTest, DestructorWipesPasswords) {
  constexpr std::string_view kPassword = "pw-7Hq2xZ";
  for (bool moved_from : {false, true}) {
    SCOPED_TRACE(moved_from);
    alignas(ProxyConfig) unsigned char storage[sizeof(ProxyConfig)];
    auto* config = new (storage) ProxyConfig;
    config->https_proxy =
        ProxyServer(kSocks, HostPortPair("proxy.lan", 1080),
                    ProxyAuth{"user", std::string(kPassword)});
    config->fallback_proxy = config->https_proxy;
    if (moved_from) ProxyConfig taken(std::move(*config));
    const std::string_view bytes(reinterpret_cast<const char*>(storage),
                                 sizeof(storage));
    // A moved-from string may keep all but its first byte.
    const std::string_view tail = kPassword.substr(1);
    if (!moved_from) {
      ASSERT_NE(bytes.find(tail), std::string_view::npos);
    }
    config->~ProxyConfig();
    EXPECT_EQ(bytes.find(tail), std::string_view::npos);
  }
}

}  // namespace
}  // namespace lumo
