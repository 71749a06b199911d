#include "lumo/net/host_text_internal.h"

#include <string>

#include "gtest/gtest.h"
#include "lumo/net/testing/refused_host_texts.h"

namespace lumo::internal {
namespace {

TEST(ParseHostTextTest, NamesAndCanonicalLiteralsAreAccepted) {
  struct Case {
    std::string host;
    HostTextKind want;
    std::string canonical;
  } cases[] = {
      {"localhost", HostTextKind::kName, "localhost"},
      {"chat.example.com", HostTextKind::kName, "chat.example.com"},
      {"chat.example.com.", HostTextKind::kName, "chat.example.com."},
      {"_srv.a-b.example", HostTextKind::kName, "_srv.a-b.example"},
      {"123.example", HostTextKind::kName, "123.example"},
      {"0x.example", HostTextKind::kName, "0x.example"},
      {std::string(255, 'h'), HostTextKind::kName, std::string(255, 'h')},
      {"127.0.0.1", HostTextKind::kIPv4, "127.0.0.1"},
      {"0.0.0.0", HostTextKind::kIPv4, "0.0.0.0"},
      {"10.200.3.255", HostTextKind::kIPv4, "10.200.3.255"},
      {"::1", HostTextKind::kIPv6, "::1"},
      {"0:0:0:0:0:0:0:1", HostTextKind::kIPv6, "::1"},
      {"2001:DB8::A", HostTextKind::kIPv6, "2001:db8::a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const ParsedHostText parsed = ParseHostText(c.host);
    EXPECT_EQ(parsed.kind, c.want);
    EXPECT_EQ(CanonicalHostText(c.host, parsed), c.canonical);
    EXPECT_EQ(parsed.address.IsValid(), c.want != HostTextKind::kName);
  }
}

TEST(ParseHostTextTest, InjectionControlBytesAndAmbiguousNumbersAreRefused) {
  for (const std::string& host : testing::RefusedHostTexts()) {
    SCOPED_TRACE(HostTextForLog(host));
    const ParsedHostText parsed = ParseHostText(host);
    EXPECT_EQ(parsed.kind, HostTextKind::kInvalid);
    EXPECT_EQ(CanonicalHostText(host, parsed), "");
  }
  EXPECT_EQ(ParseHostText("").kind, HostTextKind::kInvalid);
}

TEST(ParseHostTextTest, LogTextEscapesEverythingButPrintableAscii) {
  EXPECT_EQ(HostTextForLog("a.example"), "a.example");
  EXPECT_EQ(HostTextForLog("a b\r\n\\"), "a\\x20b\\x0d\\x0a\\x5c");
  EXPECT_EQ(HostTextForLog(std::string("a\0", 2)), "a\\x00");
}

}  // namespace
}  // namespace lumo::internal
