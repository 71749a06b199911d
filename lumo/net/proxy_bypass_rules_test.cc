#include "lumo/net/proxy_bypass_rules.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "gtest/gtest.h"

namespace lumo {
namespace {

struct MatchCase {
  const char* list;
  const char* host;
  unsigned short port;
  bool bypass;
};

using Parser = bool (*)(std::string_view, ProxyBypassRules*, std::string*);

template <size_t N>
void ExpectMatches(Parser parse, const MatchCase (&cases)[N]) {
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string("list \"") + c.list + "\", host " + c.host);
    ProxyBypassRules rules;
    std::string error;
    ASSERT_TRUE(parse(c.list, &rules, &error)) << error;
    EXPECT_EQ(rules.Matches(HostPortPair(c.host, c.port)), c.bypass);
  }
}

// no_proxy as curl documents it where the two agree: names match
// themselves and every name below them, never a name that merely ends in
// the same letters; a leading dot means the same domain; "*" alone is
// every host; IPv6 is written without brackets; address/bits is a block.
// Ports (which curl does not document) must match when given.
TEST(ProxyBypassRulesTest, NoProxyListMatches) {
  const MatchCase kCases[] = {
      {"ample.com", "ample.com", 443, true},
      {"ample.com", "www.ample.com", 443, true},
      {"ample.com", "a.b.ample.com", 80, true},
      {"ample.com", "www.example.com", 443, false},
      {"ample.com", "example.com", 443, false},
      {"ample.com", "ample.com.org", 443, false},
      {".example.com", "www.example.com", 443, true},
      {".example.com", "home.example.com", 443, true},
      {".example.com", "nonexample.com", 443, false},
      {".example.com", "example.com", 443, true},
      {"*.example.com", "www.example.com", 443, true},
      {"*", "anything.at.all", 1, true},
      {"*", "192.0.2.1", 1, true},
      {"", "example.com", 443, false},
      {" , ,", "example.com", 443, false},
      // Case and one trailing dot do not matter, on either side.
      {"Example.COM", "www.example.com", 443, true},
      {"example.com.", "WWW.EXAMPLE.COM.", 443, true},
      // Lists, with blanks around entries.
      {"localhost, intranet.lan ,10.0.0.0/8", "files.intranet.lan", 445, true},
      {"localhost, intranet.lan ,10.0.0.0/8", "localhost", 5222, true},
      {"localhost, intranet.lan ,10.0.0.0/8", "10.20.30.40", 5222, true},
      {"localhost, intranet.lan ,10.0.0.0/8", "11.0.0.1", 5222, false},
      {"localhost,*", "example.org", 443, true},
      // Addresses and blocks.
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"192.168.0.0/16", "192.168.44.1", 80, true},
      {"192.168.0.0/16", "192.169.0.1", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"::1", "::1", 443, true},
      {"::1", "[::1]", 443, true},
      {"::1", "0:0:0:0:0:0:0:1", 443, true},
      {"::1", "127.0.0.1", 443, false},
      {"fd00::/8", "fd12:3456::1", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      // Names are not resolved: a name never matches an address entry and
      // an address never matches a name entry.
      {"127.0.0.1", "localhost", 80, false},
      {"localhost", "127.0.0.1", 80, false},
      {"0.0.0.1", "1", 80, false},
      // Ports.
      {"example.com:8080", "example.com", 8080, true},
      {"example.com:8080", "www.example.com", 8080, true},
      {"example.com:8080", "example.com", 443, false},
      {"192.0.2.7:22", "192.0.2.7", 22, true},
      {"192.0.2.7:22", "192.0.2.7", 23, false},
      {"[::1]:8080", "::1", 8080, true},
      {"[::1]:8080", "::1", 8081, false},
  };
  ExpectMatches(&ProxyBypassRules::ParseNoProxyList, kCases);
}

TEST(ProxyBypassRulesTest, WindowsBypassListMatches) {
  const MatchCase kCases[] = {
      {"<local>", "intranet", 80, true},
      {"<LOCAL>", "intranet", 80, true},
      {"<local>", "intranet.corp", 80, false},
      {"<local>", "10.0.0.1", 80, false},
      {"<local>", "::1", 80, false},
      {"*.corp.example", "mail.corp.example", 443, true},
      {"*.corp.example", "corp.example", 443, false},
      {"*.corp.example", "corp.example.org", 443, false},
      {"corp.example", "mail.corp.example", 443, false},
      {"Corp.Example", "corp.example", 443, true},
      {"10.*", "10.1.2.3", 443, true},
      {"10.*", "110.1.2.3", 443, false},
      {"*corp*", "my.corporate.site", 443, true},
      {"192.168.1.5", "192.168.1.5", 443, true},
      {"*", "anything", 443, true},
      {"*.local;10.*; <local>", "printer", 631, true},
      {"*.local;10.*; <local>", "printer.local", 631, true},
      {"*.local;10.*; <local>", "example.com", 631, false},
      {"*.corp.example:8443", "mail.corp.example", 8443, true},
      {"*.corp.example:8443", "mail.corp.example", 443, false},
      {"https://*.corp.example", "mail.corp.example", 443, true},
      {"", "anything", 443, false},
      {";;", "anything", 443, false},
  };
  ExpectMatches(&ProxyBypassRules::ParseWindowsBypassList, kCases);
}

// A list that holds an entry it does not understand is refused whole, with
// the entry named, and the rules already held stay as they were: bypassing
// less than the user wrote would send traffic meant to stay inside through
// the proxy.
TEST(ProxyBypassRulesTest, RefusesWhatItCannotRead) {
  struct Case {
    bool windows;
    const char* list;
    const char* entry;
  };
  const Case kCases[] = {
      {false, "ok.example, 10.0.0.0/33", "10.0.0.0/33"},
      {false, "10.0.0/8", "10.0.0/8"},
      {false, "example.com/24", "example.com/24"},
      {false, "example.com:0", "example.com:0"},
      {false, "example.com:65536", "example.com:65536"},
      {false, "example.com:http", "example.com:http"},
      {false, "[::1", "[::1"},
      {false, "[example.com]", "[example.com]"},
      {false, "exa mple.com", "exa mple.com"},
      {false, "10.*", "10.*"},
      {false, "ex*ample.com", "ex*ample.com"},
      {false, "http://example.com", "http://example.com"},
      {false, ".", "."},
      {false, "a..b", "a..b"},
      {true, "ok;bad/name", "bad/name"},
      {true, "host:99999", "host:99999"},
      {true, "<remote>", "<remote>"},
      {true, "[::1", "[::1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    ProxyBypassRules rules;
    std::string error;
    ASSERT_TRUE(
        ProxyBypassRules::ParseNoProxyList("kept.example", &rules, &error));
    const bool parsed =
        c.windows
            ? ProxyBypassRules::ParseWindowsBypassList(c.list, &rules, &error)
            : ProxyBypassRules::ParseNoProxyList(c.list, &rules, &error);
    EXPECT_FALSE(parsed);
    EXPECT_NE(error.find(std::string("\"") + c.entry + "\""), std::string::npos)
        << error;
    EXPECT_TRUE(rules.Matches(HostPortPair("kept.example", 1)));
    EXPECT_FALSE(rules.Matches(HostPortPair("ok.example", 1)));
  }
}

}  // namespace
}  // namespace lumo
