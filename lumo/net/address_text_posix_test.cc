// The address text routines against the platform's sockets API: the family
// dispatch, the sockaddr fillers, and a differential test against glibc's
// inet_pton/inet_ntop.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "lumo/net/address_text.h"
#include "lumo/net/testing/hex.h"

namespace lumo {
namespace {

using testing::Hex;

TEST(AddressTextPosixTest, PtonDispatchesByFamily) {
  uint8_t out[16] = {};
  EXPECT_EQ(lumo::inet_pton(AF_INET, "10.1.2.3", out), 0);
  EXPECT_EQ(Hex(out, 4), "0a010203");
  EXPECT_EQ(lumo::inet_pton(AF_INET6, "2001:db8::5", out), 0);
  EXPECT_EQ(Hex(out, 16), "20010db8000000000000000000000005");

  // The families do not mix.
  EXPECT_NE(lumo::inet_pton(AF_INET, "::1", out), 0);
  EXPECT_NE(lumo::inet_pton(AF_INET6, "1.2.3.4", out), 0);
  // Other families and null arguments.
  EXPECT_EQ(lumo::inet_pton(AF_UNSPEC, "1.2.3.4", out), -1);
  EXPECT_EQ(lumo::inet_pton(AF_UNIX, "1.2.3.4", out), -1);
  EXPECT_EQ(lumo::inet_pton(AF_INET, nullptr, out), -1);
  EXPECT_EQ(lumo::inet_pton(AF_INET6, "::1", nullptr), -1);
}

TEST(AddressTextPosixTest, PtonDropsAnIPv6Zone) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: must fail
  };
  const Case cases[] = {
      {"fe80::1%eth0", "fe800000000000000000000000000001"},
      {"fe80::1%1", "fe800000000000000000000000000001"},
      {"fe80::1%", "fe800000000000000000000000000001"},
      {"::ffff:1.2.3.4%lo", "00000000000000000000ffff01020304"},
      {"%eth0", nullptr},
      {"fe80::1%%", "fe800000000000000000000000000001"},
      {"fe80::zz%eth0", nullptr},
      // The zone only applies to IPv6.
      {"1.2.3.4%eth0", nullptr},
      // 45 characters before the zone are fine, 46 are too many.
      {"0000:0000:0000:0000:0000:ffff:010.002.003.004%1",
       "00000000000000000000ffff0a020304"},
      {"0000:0000:0000:0000:0000:ffff:0010.002.003.004%1", nullptr},
      // Without a zone there is no length limit.
      {"0000:0000:0000:0000:0000:ffff:0010.002.003.004",
       "00000000000000000000ffff0a020304"},
      {"0000:0000:0000:0000:0000:ffff:0255.00255.00255.00255",
       "00000000000000000000ffffffffffff"},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    std::memset(out, 0xee, sizeof out);
    const int af =
        std::strchr(c.text, ':') || c.text[0] == '%' ? AF_INET6 : AF_INET;
    const int rv = lumo::inet_pton(af, c.text, out);
    if (c.want == nullptr) {
      EXPECT_NE(rv, 0) << c.text;
    } else {
      EXPECT_EQ(rv, 0) << c.text;
      EXPECT_EQ(Hex(out, 16), c.want) << c.text;
    }
  }
  // The zone is refused by the IPv6 parser itself.
  uint8_t out[16];
  EXPECT_NE(inet_pton6("fe80::1%eth0", out), 0);
}

TEST(AddressTextPosixTest, NtopDispatchesByFamily) {
  const uint8_t v4[] = {192, 0, 2, 33};
  uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  v6[15] = 9;
  char out[46];
  ASSERT_EQ(lumo::inet_ntop(AF_INET, v4, out, sizeof out), 0);
  EXPECT_STREQ(out, "192.0.2.33");
  ASSERT_EQ(lumo::inet_ntop(AF_INET6, v6, out, sizeof out), 0);
  EXPECT_STREQ(out, "2001:db8::9");
  EXPECT_EQ(lumo::inet_ntop(AF_UNSPEC, v6, out, sizeof out), -1);
  EXPECT_EQ(lumo::inet_ntop(AF_INET, v4, out, 5), -1);
  EXPECT_EQ(lumo::inet_ntop(AF_INET6, v6, out, 5), -3);
}

TEST(AddressTextPosixTest, Ip4AddrFillsTheStructure) {
  sockaddr_in addr;
  std::memset(&addr, 0xee, sizeof addr);
  ASSERT_EQ(ip4_addr("127.0.0.1", 8080, &addr), 0);
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(addr.sin_port), 8080);
  EXPECT_EQ(ntohl(addr.sin_addr.s_addr), 0x7f000001u);
  for (size_t i = 0; i < sizeof addr.sin_zero; ++i) {
    EXPECT_EQ(addr.sin_zero[i], 0);
  }
  // Only the low 16 bits of the port count.
  ASSERT_EQ(ip4_addr("1.2.3.4", 0x12345, &addr), 0);
  EXPECT_EQ(ntohs(addr.sin_port), 0x2345);

  char name[16];
  ASSERT_EQ(ip4_name(&addr, name, sizeof name), 0);
  EXPECT_STREQ(name, "1.2.3.4");

  // A bad address fails but leaves a zeroed structure with family and port.
  EXPECT_NE(ip4_addr("1.2.3.400", 80, &addr), 0);
  EXPECT_EQ(addr.sin_family, AF_INET);
  EXPECT_EQ(ntohs(addr.sin_port), 80);
  EXPECT_EQ(addr.sin_addr.s_addr, 0u);
  EXPECT_NE(ip4_addr(nullptr, 80, &addr), 0);
}

TEST(AddressTextPosixTest, Ip6AddrReadsAddressPortAndScope) {
  struct Case {
    const char* text;
    int rv_ok;
    const char* want;
    uint32_t scope_id;
  };
  const Case cases[] = {
      {"::1", true, "00000000000000000000000000000001", 0},
      {"fe80::1%3", true, "fe800000000000000000000000000001", 3},
      {"fe80::1%42abc", true, "fe800000000000000000000000000001", 42},
      {"fe80::1%eth0", true, "fe800000000000000000000000000001", 0},
      {"fe80::1%", true, "fe800000000000000000000000000001", 0},
      {"fe80::1%99999999999", true, "fe800000000000000000000000000001",
       UINT32_MAX},
      // A full-length address with a zone is parsed whole.
      {"0000:0000:0000:0000:0000:ffff:1.2.3.4%eth0", true,
       "00000000000000000000ffff01020304", 0},
      // An over-long or bad group is refused, never cut down to a valid
      // address.
      {"1111:2222:3333:4444:5555:6666:7777:88889%1", false, nullptr, 1},
      {"1111:2222:3333:4444:5555:6666:7777:8888:%1", false, nullptr, 1},
      {"::1%1%2", true, "00000000000000000000000000000001", 1},
      {"zz::1", false, nullptr, 0},
  };
  for (const Case& c : cases) {
    sockaddr_in6 addr;
    std::memset(&addr, 0xee, sizeof addr);
    const int rv = ip6_addr(c.text, 443, &addr);
    EXPECT_EQ(addr.sin6_family, AF_INET6) << c.text;
    EXPECT_EQ(ntohs(addr.sin6_port), 443) << c.text;
    EXPECT_EQ(addr.sin6_flowinfo, 0u) << c.text;
    EXPECT_EQ(addr.sin6_scope_id, c.scope_id) << c.text;
    if (!c.rv_ok) {
      EXPECT_NE(rv, 0) << c.text;
      continue;
    }
    ASSERT_EQ(rv, 0) << c.text;
    EXPECT_EQ(Hex(addr.sin6_addr.s6_addr, 16), c.want) << c.text;
  }

  sockaddr_in6 addr;
  ASSERT_EQ(ip6_addr("2001:db8::77", 1, &addr), 0);
  char name[46];
  ASSERT_EQ(ip6_name(&addr, name, sizeof name), 0);
  EXPECT_STREQ(name, "2001:db8::77");
}

// ---------------------------------------------------------------------------
// Differential test against glibc. The library's routines must agree with
// glibc's on every input except in these intended ways:
//   1. Parsing: an IPv4 octet (alone or as the tail of IPv6 text) may carry
//      up to two leading zeros, read as decimal ("010" is 10). glibc refuses
//      any leading zero. So the library accepts some texts glibc refuses, and
//      then gives the bytes glibc gives for the same text without the zeros.
//   2. Printing: the library never prints a dotted quad. glibc prints
//      IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d, 96 zero
//      bits) addresses with one; the library prints their last 32 bits as
//      two hex groups.
//   3. inet_pton with AF_INET6 drops a zone ("%eth0"); inet_pton6 and glibc
//      both refuse it. (Tested above; the inputs here go to inet_pton6.)
// Everything else, acceptance and bytes and text, must be identical.

// `text` with every leading zero of each dotted-quad octet removed; the same
// text when it has no dotted part.
std::string StripOctetZeros(const std::string& text) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return text;
  size_t start = text.find_last_of(':', dot);
  start = start == std::string::npos ? 0 : start + 1;
  std::string out = text.substr(0, start);
  size_t i = start;
  while (i < text.size()) {
    size_t j = i;
    while (j + 1 < text.size() && text[j] == '0' && text[j + 1] >= '0' &&
           text[j + 1] <= '9') {
      ++j;
    }
    const size_t end = text.find('.', j);
    const size_t stop = end == std::string::npos ? text.size() : end + 1;
    out += text.substr(j, stop - j);
    i = stop;
  }
  return out;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  uint32_t Below(uint32_t n) { return rng_() % n; }

  // Random characters drawn from what address text is made of.
  std::string Noise(const std::string& alphabet, size_t max_len) {
    std::string s;
    const size_t len = Below(static_cast<uint32_t>(max_len + 1));
    for (size_t i = 0; i < len; ++i) s += alphabet[Below(alphabet.size())];
    return s;
  }

  // A dotted quad with octets near the limits and random leading zeros.
  std::string Quad() {
    std::string s;
    for (int i = 0; i < 4; ++i) {
      if (i > 0) s += '.';
      const uint32_t kind = Below(4);
      const uint32_t v = kind == 0   ? 0
                         : kind == 1 ? 250 + Below(10)
                                     : Below(256);
      s += std::string(Below(4) == 0 ? Below(4) : 0, '0') + std::to_string(v);
    }
    return s;
  }

  // IPv6 text of random bytes in one of the ways people write it.
  std::string IPv6Text() {
    uint8_t bytes[16];
    for (int w = 0; w < 8; ++w) {
      const uint32_t v = Below(3) == 0 ? 0 : rng_() & 0xffff;
      bytes[2 * w] = static_cast<uint8_t>(v >> 8);
      bytes[2 * w + 1] = static_cast<uint8_t>(v);
    }
    if (Below(4) == 0) {  // mapped
      std::memset(bytes, 0, 10);
      bytes[10] = bytes[11] = 0xff;
    }
    char text[64];
    ::inet_ntop(AF_INET6, bytes, text, sizeof text);
    std::string s = text;
    switch (Below(4)) {
      case 0: {  // every group written out, with leading zeros
        s.clear();
        for (int w = 0; w < 8; ++w) {
          char group[8];
          std::snprintf(group, sizeof group, Below(2) ? "%04x" : "%x",
                        (bytes[2 * w] << 8) | bytes[2 * w + 1]);
          if (w > 0) s += ':';
          s += group;
        }
        break;
      }
      case 1: {  // a dotted tail with random leading zeros
        const size_t colon = s.rfind(':');
        if (s.find('.') != std::string::npos) {
          s = s.substr(0, colon + 1) + Quad();
        } else if (colon != std::string::npos && colon > 1) {
          // The last two groups become the quad.
          const size_t prev = s.rfind(':', colon - 1);
          if (prev != std::string::npos && prev > 0 && prev + 1 < colon) {
            s = s.substr(0, prev + 1) + Quad();
          }
        }
        break;
      }
      case 2:  // upper case
        for (char& ch : s) ch = static_cast<char>(std::toupper(ch));
        break;
      default:
        break;
    }
    return s;
  }

  // `s` with one random character replaced, inserted or deleted.
  std::string Mutate(std::string s) {
    static const std::string kChars = "0123456789abcdefABCDEF:.% gx";
    const size_t pos = s.empty() ? 0 : Below(static_cast<uint32_t>(s.size()));
    switch (Below(3)) {
      case 0:
        if (!s.empty()) s[pos] = kChars[Below(kChars.size())];
        break;
      case 1:
        s.insert(pos, 1, kChars[Below(kChars.size())]);
        break;
      default:
        if (!s.empty()) s.erase(pos, 1);
        break;
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

enum Outcome { kBothRefuse, kBothAccept, kOnlyOursLeadingZeros };

// Asserts that the library and glibc agree on parsing `text` as IPv4, up to
// difference 1.
Outcome CheckIPv4Parse(const std::string& text) {
  uint8_t ours[4], theirs[4];
  const bool ours_ok = inet_pton4(text.c_str(), ours) == 0;
  const bool theirs_ok = ::inet_pton(AF_INET, text.c_str(), theirs) == 1;
  if (ours_ok && theirs_ok) {
    EXPECT_EQ(Hex(ours, 4), Hex(theirs, 4)) << '"' << text << '"';
  } else if (ours_ok) {
    // Difference 1: only leading zeros separate the two.
    const std::string stripped = StripOctetZeros(text);
    EXPECT_NE(stripped, text) << '"' << text << '"';
    EXPECT_EQ(::inet_pton(AF_INET, stripped.c_str(), theirs), 1)
        << '"' << text << "\" -> \"" << stripped << '"';
    EXPECT_EQ(Hex(ours, 4), Hex(theirs, 4)) << '"' << text << '"';
  } else {
    EXPECT_FALSE(theirs_ok) << "glibc accepts \"" << text << '"';
  }
  if (!ours_ok) return kBothRefuse;
  return theirs_ok ? kBothAccept : kOnlyOursLeadingZeros;
}

Outcome CheckIPv6Parse(const std::string& text) {
  uint8_t ours[16], theirs[16];
  const bool ours_ok = inet_pton6(text.c_str(), ours) == 0;
  const bool theirs_ok = ::inet_pton(AF_INET6, text.c_str(), theirs) == 1;
  if (ours_ok && theirs_ok) {
    EXPECT_EQ(Hex(ours, 16), Hex(theirs, 16)) << '"' << text << '"';
  } else if (ours_ok) {
    const std::string stripped = StripOctetZeros(text);
    EXPECT_NE(stripped, text) << '"' << text << '"';
    EXPECT_EQ(::inet_pton(AF_INET6, stripped.c_str(), theirs), 1)
        << '"' << text << "\" -> \"" << stripped << '"';
    EXPECT_EQ(Hex(ours, 16), Hex(theirs, 16)) << '"' << text << '"';
  } else {
    EXPECT_FALSE(theirs_ok) << "glibc accepts \"" << text << '"';
  }
  if (!ours_ok) return kBothRefuse;
  return theirs_ok ? kBothAccept : kOnlyOursLeadingZeros;
}

void CheckIPv6Print(const uint8_t* bytes) {
  char ours[46], theirs[46];
  ASSERT_EQ(inet_ntop6(bytes, ours, sizeof ours), 0);
  ASSERT_NE(::inet_ntop(AF_INET6, bytes, theirs, sizeof theirs), nullptr);
  if (std::strchr(theirs, '.') == nullptr) {
    EXPECT_STREQ(ours, theirs) << Hex(bytes, 16);
    return;
  }
  // Difference 2: glibc's dotted form is for mapped or compatible addresses
  // only; ours is hex and means the same bytes.
  static const uint8_t kZeros[12] = {};
  const bool compatible = std::memcmp(bytes, kZeros, 12) == 0;
  const bool mapped = std::memcmp(bytes, kZeros, 10) == 0 &&
                      bytes[10] == 0xff && bytes[11] == 0xff;
  EXPECT_TRUE(compatible || mapped) << theirs;
  EXPECT_EQ(std::strchr(ours, '.'), nullptr) << ours;
  uint8_t back[16];
  ASSERT_EQ(::inet_pton(AF_INET6, ours, back), 1) << ours;
  EXPECT_EQ(Hex(back, 16), Hex(bytes, 16)) << ours;
}

TEST(AddressTextDifferentialTest, EdgeInputsMatchGlibc) {
  const char* const kIPv4[] = {
      "1.2.3.4",    "0.0.0.0",       "255.255.255.255",
      "256.0.0.0",  "1.2.3",         "1.2.3.4.5",
      "1..2.3",     " 1.2.3.4",      "1.2.3.4 ",
      "01.2.3.4",   "010.001.000.1", "0000.1.1.1",
      "0001.1.1.1", "00255.1.1.1",   "",
      ".",          "1.2.3.",        "0x7f.0.0.1",
      "127.1",      "2130706433",    "1.2.3.-4",
  };
  for (const char* text : kIPv4) CheckIPv4Parse(text);
  const char* const kIPv6[] = {
      "::",
      "::1",
      ":1",
      "1::2::3",
      "1:2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7:8:9",
      "1::",
      "1:",
      "12345::",
      "::ffff:1.2.3.4",
      "fe80::1%eth0",
      "1:2:3:4:5:6:7::",
      "::2:3:4:5:6:7:8",
      "1:2:3:4:5:6:7::8",
      "::ffff:01.2.3.4",
      "::ffff:1.2.3",
      "1:2:3:4:5:6:1.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      ":::",
      "",
      "0:0:0:0:0:0:0:0:0",
      "[::1]",
      "::FFFF:1.2.3.4",
      "0000:0000:0000:0000:0000:0000:0000:0000",
      "00000::",
      "::.1.2.3",
      "1.2.3.4",
      "::1.2.3.4",
  };
  for (const char* text : kIPv6) CheckIPv6Parse(text);
}

TEST(AddressTextDifferentialTest, RandomTextMatchesGlibc) {
  Generator gen(0x5eed);
  int v4[3] = {}, v6[3] = {};
  for (int i = 0; i < 100000; ++i) {
    ++v4[CheckIPv4Parse(gen.Quad())];
    ++v4[CheckIPv4Parse(gen.Mutate(gen.Quad()))];
    ++v4[CheckIPv4Parse(gen.Noise("0123456789.", 18))];

    const std::string text = gen.IPv6Text();
    ++v6[CheckIPv6Parse(text)];
    ++v6[CheckIPv6Parse(gen.Mutate(text))];
    ++v6[CheckIPv6Parse(gen.Mutate(gen.Mutate(text)))];
    ++v6[CheckIPv6Parse(gen.Noise("0123456789abcdefABCDEF:::...", 24))];
    if (HasFailure()) return;
  }
  // The generators reach every outcome, the intended difference included.
  for (int outcome : {kBothRefuse, kBothAccept, kOnlyOursLeadingZeros}) {
    EXPECT_GT(v4[outcome], 5000) << outcome;
    EXPECT_GT(v6[outcome], 5000) << outcome;
  }
}

TEST(AddressTextDifferentialTest, PrintingMatchesGlibc) {
  std::mt19937 rng(77);
  for (int i = 0; i < 200000; ++i) {
    uint8_t bytes[16];
    for (int w = 0; w < 8; ++w) {
      const uint32_t kind = rng() % 4;
      const uint32_t v = kind == 0 || kind == 1 ? 0
                         : kind == 2            ? rng() & 0xff
                                                : rng() & 0xffff;
      bytes[2 * w] = static_cast<uint8_t>(v >> 8);
      bytes[2 * w + 1] = static_cast<uint8_t>(v);
    }
    if (rng() % 8 == 0) {  // mapped
      std::memset(bytes, 0, 10);
      bytes[10] = bytes[11] = 0xff;
    } else if (rng() % 8 == 0) {  // compatible
      std::memset(bytes, 0, 12);
    }
    CheckIPv6Print(bytes);

    char ours[16], theirs[16];
    ASSERT_EQ(inet_ntop4(bytes, ours, sizeof ours), 0);
    ASSERT_NE(::inet_ntop(AF_INET, bytes, theirs, sizeof theirs), nullptr);
    ASSERT_STREQ(ours, theirs);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace lumo
