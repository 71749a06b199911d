#include "lumo/net/proxy_config_env.h"

#include <cstdlib>
#include <map>
#include <string>

#include "gtest/gtest.h"
#include "lumo/net/testing/proxy_config_test_util.h"

namespace lumo {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentLookup LookupIn(const Environment& environment) {
  return [&environment](const std::string& name) -> std::optional<std::string> {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  };
}

// Which variable serves which traffic, as curl documents it: the lower-case
// name first and the upper-case one only without it; http_proxy only in
// lower case; all_proxy when the traffic's own variable is unset.
TEST(ProxyConfigFromEnvironmentTest, ReadsVariablesTheWayCurlDoes) {
  struct Case {
    Environment environment;
    const char* http;
    const char* https;
    const char* other;
  };
  const Case kCases[] = {
      {{}, "", "", ""},
      {{{"http_proxy", "http://h.lan:3128"}}, "http h.lan:3128", "", ""},
      // HTTP_PROXY is never read (a CGI program's "Proxy:" header).
      {{{"HTTP_PROXY", "http://evil.lan:3128"}}, "", "", ""},
      {{{"https_proxy", "http://s.lan:8080"}}, "", "http s.lan:8080", ""},
      {{{"HTTPS_PROXY", "http://S.lan:8080"}}, "", "http S.lan:8080", ""},
      {{{"https_proxy", "http://lower.lan:1"},
        {"HTTPS_PROXY", "http://upper.lan:2"}},
       "",
       "http lower.lan:1",
       ""},
      {{{"all_proxy", "socks5h://a.lan"}},
       "socks a.lan:1080",
       "socks a.lan:1080",
       "socks a.lan:1080"},
      {{{"ALL_PROXY", "socks5://A.lan:1081"}},
       "socks A.lan:1081",
       "socks A.lan:1081",
       "socks A.lan:1081"},
      {{{"all_proxy", "socks5://lower.lan:1"},
        {"ALL_PROXY", "socks5://upper.lan:2"}},
       "socks lower.lan:1",
       "socks lower.lan:1",
       "socks lower.lan:1"},
      // The traffic's own variable beats all_proxy.
      {{{"http_proxy", "h.lan:3128"},
        {"https_proxy", "s.lan:3129"},
        {"all_proxy", "socks5://a.lan"}},
       "http h.lan:3128",
       "http s.lan:3129",
       "socks a.lan:1080"},
      // An empty (or blank) variable counts as unset.
      {{{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper.lan:2"}},
       "",
       "http upper.lan:2",
       ""},
      {{{"all_proxy", "  "}, {"ALL_PROXY", "socks5://upper.lan:2"}},
       "socks upper.lan:2",
       "socks upper.lan:2",
       "socks upper.lan:2"},
      // Credentials, percent-decoded.
      {{{"all_proxy", "socks5://me:p%40ss@a.lan:1080"}},
       "socks a.lan:1080 me:p@ss",
       "socks a.lan:1080 me:p@ss",
       "socks a.lan:1080 me:p@ss"},
  };
  const HostPortPair destination("chat.example", 5222);
  for (const Case& c : kCases) {
    std::string trace;
    for (const auto& [name, value] : c.environment)
      trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    ProxyConfig config;
    std::string error;
    ASSERT_TRUE(
        ProxyConfigFromEnvironment(LookupIn(c.environment), &config, &error))
        << error;
    EXPECT_EQ(testing::DescribeRoutes(config, destination),
              std::string(c.http) + " | " + c.https + " | " + c.other);
    EXPECT_FALSE(config.auto_detect);
    EXPECT_TRUE(config.auto_config_url.empty());
  }
}

TEST(ProxyConfigFromEnvironmentTest, NoProxyBypassesBeforeUpperCase) {
  struct Case {
    Environment environment;
    const char* host;
    bool bypass;
  };
  const Case kCases[] = {
      {{{"no_proxy", "corp.example"}}, "mail.corp.example", true},
      {{{"NO_PROXY", "corp.example"}}, "mail.corp.example", true},
      {{{"no_proxy", "other.example"}, {"NO_PROXY", "corp.example"}},
       "mail.corp.example",
       false},
      {{{"no_proxy", ""}, {"NO_PROXY", "corp.example"}},
       "mail.corp.example",
       true},
      {{{"no_proxy", "*"}}, "anything", true},
      {{{"no_proxy", "127.0.0.0/8,::1,localhost"}}, "127.0.0.1", true},
      {{}, "127.0.0.1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    Environment environment = c.environment;
    environment["all_proxy"] = "socks5://a.lan:1080";
    ProxyConfig config;
    std::string error;
    ASSERT_TRUE(
        ProxyConfigFromEnvironment(LookupIn(environment), &config, &error))
        << error;
    const HostPortPair destination(c.host, 443);
    EXPECT_EQ(config.Bypasses(destination), c.bypass);
    EXPECT_EQ(
        config.ProxyFor(destination, ProxyConfig::Traffic::kHttps).is_direct(),
        c.bypass);
  }
}

// One bad variable refuses the whole environment, with a reason that names
// the variable and not the credentials, and leaves the caller's settings
// untouched.
TEST(ProxyConfigFromEnvironmentTest, BadVariableRefusesTheWholeSetting) {
  struct Case {
    Environment environment;
    const char* reason;
  };
  const Case kCases[] = {
      {{{"http_proxy", "ftp://user:secret@h.lan"}},
       "http_proxy has the scheme"},
      {{{"https_proxy", "http://user:secret@s.lan:70000"}},
       "https_proxy has a port"},
      {{{"HTTPS_PROXY", "http://user:secret@"}}, "HTTPS_PROXY names no"},
      {{{"all_proxy", "socks4://user:secret@a.lan"}},
       "all_proxy has the scheme"},
      {{{"ALL_PROXY", "::garbage::"}}, "ALL_PROXY has a host"},
      {{{"https_proxy", "http://s.lan:3128"}, {"no_proxy", "10.0.0.0/99"}},
       "no_proxy entry \"10.0.0.0/99\""},
      {{{"NO_PROXY", "a.example,bad entry"}}, "NO_PROXY entry \"bad entry\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reason);
    ProxyConfig config;
    std::string error;
    ASSERT_TRUE(ProxyBypassRules::ParseNoProxyList(
        "kept.example", &config.bypass_rules, &error));
    config.auto_detect = true;
    EXPECT_FALSE(
        ProxyConfigFromEnvironment(LookupIn(c.environment), &config, &error));
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << error;
    EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    EXPECT_TRUE(config.auto_detect);
    EXPECT_TRUE(config.Bypasses(HostPortPair("kept.example", 1)));
  }
  // A bad variable that a set lower-case one hides is never read.
  ProxyConfig config;
  std::string error;
  EXPECT_TRUE(ProxyConfigFromEnvironment(
      LookupIn({{"https_proxy", "http://s.lan"}, {"HTTPS_PROXY", "ftp://x"}}),
      &config, &error))
      << error;
}

// The process lookup sees what this process set, under the exact name it was
// set with (a variable the test owns: a system's own names differ in case,
// PATH being Path on Windows).
TEST(ProxyConfigFromEnvironmentTest, ProcessLookupReadsThisProcess) {
  const char kName[] = "LUMO_PROXY_ENV_TEST_VARIABLE";
#if defined(_WIN32)
  ASSERT_EQ(0, _putenv_s(kName, "socks5://127.0.0.1:1080"));
#else
  ASSERT_EQ(0, setenv(kName, "socks5://127.0.0.1:1080", 1));
#endif
  const EnvironmentLookup lookup = ProcessEnvironmentLookup();
  EXPECT_EQ(lookup(kName),
            std::optional<std::string>("socks5://127.0.0.1:1080"));
  EXPECT_EQ(lookup("LUMO_SURELY_UNSET_VARIABLE_1f3a"), std::nullopt);
#if defined(_WIN32)
  _putenv_s(kName, "");
#else
  unsetenv(kName);
#endif
  EXPECT_EQ(lookup(kName), std::nullopt);
}

}  // namespace
}  // namespace lumo
