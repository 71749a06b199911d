/*
 * Pins down how address values behave, from inline byte storage through classification, text
 * parsing and printing to prefix matching and ordering. The table-driven tests run local rows
 * through a loop, turn text into addresses with Address(), and stream the row's text into
 * expectations so that a failing row can be identified. Sizes other than 4 and 16 bytes have no
 * text form, so those values are built with IPAddress() or AllZeros() and checked outside the
 * tables. The tests share no state and can run in any order.
 */
#include "lumo/net/ip_address.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/testing/address_literals.h"

namespace lumo {
namespace {

using namespace std::string_literals;

using testing::Address;

TEST(IPAddressBytesTest, HoldsUpToSixteenBytes) {
  IPAddressBytes bytes;
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(bytes.size(), 0u);
  // Each value equals its position, so byte 0 at the front and byte 15 at the back show that the
  // order is kept and that all sixteen slots are usable.
  for (uint8_t i = 0; i < 16; ++i) bytes.push_back(i);
  EXPECT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes.back(), 15);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()).size(), 16u);
  // A caller error, refused without writing past the inline storage.
  bytes.push_back(99);
  EXPECT_EQ(bytes.size(), 16u);

  // Assign replaces the contents instead of appending: three bytes assigned over sixteen give size
  // 3, not a full vector.
  const uint8_t data[] = {9, 8, 7};
  bytes.Assign(data, sizeof data);
  EXPECT_EQ(bytes.size(), 3u);
  EXPECT_EQ(std::memcmp(bytes.data(), data, 3), 0);

  // Resize keeps the contents.
  bytes.Resize(2);
  // Shrinking to 2 hides the byte 7 without clearing it, so growing back to 3 brings it into view
  // again. A Resize that zeroed the tail would fail here.
  bytes.Resize(3);
  EXPECT_EQ(bytes[2], 7);

  // Twenty bytes are offered and sixteen are kept: the count is cut before the copy, so the inline
  // array is not overrun.
  uint8_t too_many[20] = {};
  IPAddressBytes clipped(too_many, sizeof too_many);
  EXPECT_EQ(clipped.size(), 16u);
}

TEST(IPAddressBytesTest, ComparesBySizeThenBytes) {
  const uint8_t a[] = {1, 2, 3, 4};
  const uint8_t b[] = {1, 2, 3, 5};
  // 0xff is 255 as an unsigned byte but -1 as a signed one, so a signed comparison would put this
  // value before {1, 2, 3, 4}.
  const uint8_t big[] = {0xff, 0, 0, 0};
  EXPECT_EQ(IPAddressBytes(a, 4), IPAddressBytes(a, 4));
  EXPECT_NE(IPAddressBytes(a, 4), IPAddressBytes(b, 4));
  // The leading bytes are the same here, so only the size can tell the two apart.
  EXPECT_NE(IPAddressBytes(a, 4), IPAddressBytes(a, 3));
  EXPECT_LT(IPAddressBytes(a, 4), IPAddressBytes(b, 4));
  // Bytes compare as unsigned values.
  EXPECT_LT(IPAddressBytes(a, 4), IPAddressBytes(big, 4));
  // The smaller size first, whatever the bytes.
  EXPECT_LT(IPAddressBytes(big, 3), IPAddressBytes(a, 4));
  // A value must not be less than itself: std::sort and the ordered containers need a strict
  // ordering.
  EXPECT_FALSE(IPAddressBytes(a, 4) < IPAddressBytes(a, 4));

  // Bytes beyond the size are not compared.
  IPAddressBytes x(a, 4), y(b, 4);
  // x and y differ only in their last byte, 4 against 5. After the cut both hold 1, 2, 3, while
  // the differing byte is still in storage.
  x.Resize(3);
  y.Resize(3);
  EXPECT_EQ(x, y);
}

TEST(IPAddressTest, ConstructorsAndFactories) {
  EXPECT_TRUE(IPAddress().empty());
  EXPECT_FALSE(IPAddress().IsValid());
  EXPECT_EQ(IPAddress(10, 0, 0, 1).ToString(), "10.0.0.1");
  // Each pair of bytes forms one group: 0x20 0x01 prints as 2001, 0x0d 0xb8 as db8 without its
  // leading zero, and the run of zero groups shrinks to "::".
  EXPECT_EQ(
      IPAddress(0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1)
          .ToString(),
      "2001:db8::1");
  const uint8_t raw[] = {192, 168, 0, 1};
  EXPECT_EQ(IPAddress(raw, 4), IPAddress(192, 168, 0, 1));
  EXPECT_EQ(IPAddress(IPAddressBytes(raw, 4)), IPAddress(192, 168, 0, 1));

  EXPECT_EQ(IPAddress::IPv4Localhost().ToString(), "127.0.0.1");
  EXPECT_EQ(IPAddress::IPv6Localhost().ToString(), "::1");
  EXPECT_EQ(IPAddress::IPv4AllZeros().ToString(), "0.0.0.0");
  EXPECT_EQ(IPAddress::IPv6AllZeros().ToString(), "::");
  // Five bytes can be stored but match neither address size, so the value is non-empty and still
  // not valid.
  EXPECT_EQ(IPAddress::AllZeros(5).size(), 5u);
  EXPECT_FALSE(IPAddress::AllZeros(5).IsValid());
  EXPECT_TRUE(IPAddress::AllZeros(0).empty());
  EXPECT_EQ(IPAddress(raw, 4).CopyBytesToVector(),
            (std::vector<uint8_t>{192, 168, 0, 1}));
}

TEST(IPAddressTest, Classification) {
  struct Case {
    const char* text;
    bool v4, v6, zero, loopback, link_local, mapped;
  };
  // The link-local rows sit at the edges of fe80::/10. Ten bits fix the first byte and the top two
  // bits of the second, so fe80 to febf match while fe7f and fec0 lie just outside.
  const Case cases[] = {
      {"0.0.0.0", true, false, true, false, false, false},
      {"1.2.3.4", true, false, false, false, false, false},
      {"127.0.0.1", true, false, false, true, false, false},
      {"127.255.0.9", true, false, false, true, false, false},
      {"126.0.0.1", true, false, false, false, false, false},
      {"169.254.0.0", true, false, false, false, true, false},
      {"169.254.255.255", true, false, false, false, true, false},
      {"169.253.1.1", true, false, false, false, false, false},
      {"::", false, true, true, false, false, false},
      {"::1", false, true, false, true, false, false},
      {"::2", false, true, false, false, false, false},
      {"1::1", false, true, false, false, false, false},
      {"fe80::1", false, true, false, false, true, false},
      {"febf:ffff::", false, true, false, false, true, false},
      {"fec0::1", false, true, false, false, false, false},
      {"fe7f::1", false, true, false, false, false, false},
      {"::ffff:1.2.3.4", false, true, false, false, false, true},
      // A mapped 127.x address is not loopback; a mapped 169.254 one is
      // link-local.
      {"::ffff:127.0.0.1", false, true, false, false, false, true},
      {"::ffff:169.254.3.4", false, true, false, false, true, true},
      {"::fffe:1.2.3.4", false, true, false, false, false, false},
      {"::1.2.3.4", false, true, false, false, false, false},
  };
  for (const Case& c : cases) {
    const IPAddress a = Address(c.text);
    EXPECT_EQ(a.IsIPv4(), c.v4) << c.text;
    EXPECT_EQ(a.IsIPv6(), c.v6) << c.text;
    // Every row is a 4 or 16 byte address, so validity needs no column of its own.
    EXPECT_TRUE(a.IsValid()) << c.text;
    EXPECT_EQ(a.IsZero(), c.zero) << c.text;
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(a.IsLinkLocal(), c.link_local) << c.text;
    EXPECT_EQ(a.IsIPv4MappedIPv6(), c.mapped) << c.text;
  }
  // Neither family.
  for (const IPAddress& a : {IPAddress(), IPAddress::AllZeros(5)}) {
    // The two values differ in IsZero(), so the loop checks only that zero and empty do not hold
    // together; the exact answers follow the loop.
    EXPECT_FALSE(a.IsZero() && a.empty());
    EXPECT_FALSE(a.IsLoopback());
    EXPECT_FALSE(a.IsLinkLocal());
    EXPECT_FALSE(a.IsIPv4MappedIPv6());
  }
  // A plain "every byte is 0" test would hold for no bytes at all, so the empty address has to be
  // excluded explicitly.
  EXPECT_FALSE(IPAddress().IsZero());
  EXPECT_TRUE(IPAddress::AllZeros(5).IsZero());
}

TEST(IPAddressTest, PubliclyRoutable) {
  struct Case {
    const char* text;
    bool want;
  };
  const Case cases[] = {
      {"8.8.8.8", true},
      {"1.1.1.1", true},
      // Each reserved range at its edges, with the neighbours outside.
      {"0.0.0.0", false},
      {"0.255.255.255", false},
      {"1.0.0.0", true},
      {"9.255.255.255", true},
      {"10.0.0.0", false},
      {"10.255.255.255", false},
      {"11.0.0.0", true},
      {"100.63.255.255", true},
      {"100.64.0.1", false},
      {"100.127.255.255", false},
      {"100.128.0.0", true},
      {"127.0.0.1", false},
      {"128.0.0.0", true},
      {"169.254.1.1", false},
      {"169.255.0.0", true},
      {"172.15.255.255", true},
      {"172.16.0.0", false},
      {"172.31.255.255", false},
      {"172.32.0.0", true},
      {"192.0.2.1", false},
      {"192.0.3.0", true},
      {"192.88.99.7", false},
      {"192.88.100.0", true},
      {"192.168.1.1", false},
      {"192.169.0.0", true},
      {"198.17.255.255", true},
      {"198.18.0.0", false},
      {"198.19.255.255", false},
      {"198.20.0.0", true},
      {"198.51.100.1", false},
      {"203.0.113.9", false},
      {"203.0.114.0", true},
      {"223.255.255.255", true},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"255.255.255.255", false},
      // IPv6: only 2000::/3 and ff00::/8, or mapped routable IPv4.
      {"2001:db8::1", true},
      {"2000::", true},
      {"3fff:ffff::", true},
      {"4000::", false},
      {"1fff::", false},
      {"ff02::1", true},
      {"fe80::1", false},
      {"fd00::1", false},
      {"::1", false},
      {"::", false},
      {"::ffff:8.8.8.8", true},
      {"::ffff:10.0.0.1", false},
      {"::8.8.8.8", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Address(c.text).IsPubliclyRoutable(), c.want) << c.text;
  }
  // True here does not mean a usable address. A caller that needs one has to check IsValid() as
  // well.
  EXPECT_TRUE(IPAddress().IsPubliclyRoutable());
  EXPECT_TRUE(IPAddress::AllZeros(5).IsPubliclyRoutable());
}

TEST(IPAddressTest, ToString) {
  // Mapped addresses print their IPv4 part as hex groups, not as a dotted tail: 192.168 is 0xc0a8,
  // and 1.1 is 0x0101, printed as 101.
  EXPECT_EQ(IPAddress(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1)
                .ToString(),
            "::ffff:c0a8:101");
  EXPECT_EQ(IPAddress::IPv6AllZeros().ToString(), "::");
  // The longest run of zero groups is the one compressed, so the run of three wins over the
  // earlier run of two.
  EXPECT_EQ(Address("1:0:0:2:0:0:0:3").ToString(), "1:0:0:2::3");
  // Both runs have two groups, and a tie goes to the first one.
  EXPECT_EQ(Address("1:0:0:2:0:0:3:4").ToString(), "1::2:0:0:3:4");
  EXPECT_EQ(Address("255.255.255.255").ToString(), "255.255.255.255");
  // Leading zeros do not switch to octal: 010 reads as 10, not 8, and the zeros are gone when
  // printed.
  EXPECT_EQ(Address("010.001.000.1").ToString(), "10.1.0.1");
  EXPECT_EQ(IPAddress().ToString(), "");
  EXPECT_EQ(IPAddress::AllZeros(5).ToString(), "");
}

TEST(IPAddressTest, AssignFromIPLiteral) {
  struct Case {
    // A std::string, not a const char*, so that a row can carry an embedded NUL; the s suffix on
    // the literal keeps the characters from the NUL onward.
    std::string text;
    const char* want;  // its text, or nullptr when it must fail
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"::1", "::1"},
      {"::ffff:1.2.3.4", "::ffff:102:304"},
      {"FE80::ABCD", "fe80::abcd"},
      {"", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4:80", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"localhost", nullptr},
      // Text past an embedded NUL is not silently ignored.
      {"1.2.3.4\0"s, nullptr},
      {"1.2.3.4\0.evil"s, nullptr},
      {"::1\0:2"s, nullptr},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty address makes the failing rows prove that the old value was
    // cleared.
    IPAddress address = IPAddress::IPv4Localhost();
    const bool ok = address.AssignFromIPLiteral(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_TRUE(address.empty()) << c.text;
    } else {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(address.ToString(), c.want);
    }
  }
}

TEST(IPAddressTest, StringWithPortAndPacked) {
  EXPECT_EQ(IPAddressToStringWithPort(Address("::1"), 443), "[::1]:443");
  EXPECT_EQ(IPAddressToStringWithPort(Address("10.0.0.1"), 80), "10.0.0.1:80");
  EXPECT_EQ(IPAddressToStringWithPort(Address("10.0.0.1"), 65535),
            "10.0.0.1:65535");
  // Port 0 is printed like any other port, not left out.
  EXPECT_EQ(IPAddressToStringWithPort(Address("10.0.0.1"), 0), "10.0.0.1:0");
  // Without address text the whole result is empty, so no stray ":80" appears.
  EXPECT_EQ(IPAddressToStringWithPort(IPAddress(), 80), "");
  EXPECT_EQ(IPAddressToStringWithPort(IPAddress::AllZeros(3), 80), "");

  // The packed form holds raw bytes, so a zero byte is an ordinary character. The s suffix gives
  // the expected literal its full length of four.
  EXPECT_EQ(IPAddressToPackedString(IPAddress(1, 0, 255, 4)),
            "\x01\x00\xff\x04"s);
  EXPECT_EQ(IPAddressToPackedString(IPAddress::IPv6Localhost()),
            std::string(15, '\0') + "\x01");
  EXPECT_EQ(IPAddressToPackedString(IPAddress()), "");
}

TEST(IPAddressTest, MappedConversions) {
  const IPAddress v4(192, 168, 1, 1);
  const IPAddress mapped = ConvertIPv4ToIPv4MappedIPv6(v4);
  EXPECT_TRUE(mapped.IsIPv4MappedIPv6());
  EXPECT_EQ(mapped, Address("::ffff:192.168.1.1"));
  EXPECT_EQ(ConvertIPv4MappedIPv6ToIPv4(mapped), v4);
  // The array length becomes the template's N, so all twelve bytes must be present and equal.
  const uint8_t prefix[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  EXPECT_TRUE(IPAddressStartsWith(mapped, prefix));
  // ::1 is long enough but has zeros where the prefix has ff ff, so it fails on content, not on
  // length.
  EXPECT_FALSE(IPAddressStartsWith(Address("::1"), prefix));
  EXPECT_FALSE(IPAddressStartsWith(v4, prefix));  // too short
  const uint8_t first_two[] = {192, 168};
  EXPECT_TRUE(IPAddressStartsWith(v4, first_two));
}

TEST(IPAddressTest, MatchesPrefix) {
  struct Case {
    const char* address;
    const char* prefix;
    size_t bits;
    bool want;
  };
  const Case cases[] = {
      {"10.1.2.3", "10.0.0.0", 8, true},
      {"11.1.2.3", "10.0.0.0", 8, false},
      {"10.1.2.3", "10.0.0.0", 0, true},
      {"10.1.2.3", "10.1.2.3", 32, true},
      {"10.1.2.4", "10.1.2.3", 32, false},
      {"100.64.0.1", "100.64.0.0", 10, true},
      {"100.127.255.255", "100.64.0.0", 10, true},
      {"100.128.0.0", "100.64.0.0", 10, false},
      {"172.31.0.1", "172.16.0.0", 12, true},
      {"172.32.0.1", "172.16.0.0", 12, false},
      {"2001:db8::1", "2001:db8::", 32, true},
      {"2001:db9::1", "2001:db8::", 32, false},
      {"2001:db8::1", "2001:db8::", 127, true},
      {"2001:db8::1", "2001:db8::", 128, false},
      {"3fff::", "2000::", 3, true},
      {"4000::", "2000::", 3, false},
      // IPv4 against an IPv6 prefix: the address is compared mapped.
      {"10.1.2.3", "::ffff:10.0.0.0", 104, true},
      {"11.1.2.3", "::ffff:10.0.0.0", 104, false},
      {"10.1.2.3", "::", 80, true},
      {"10.1.2.3", "::", 96, false},
      // IPv6 against an IPv4 prefix: the prefix is mapped, 96 bits added.
      {"::ffff:10.1.2.3", "10.0.0.0", 8, true},
      {"::ffff:11.1.2.3", "10.0.0.0", 8, false},
      {"::10.1.2.3", "10.0.0.0", 8, false},
      // A bit count beyond the prefix is refused rather than read past it.
      {"10.1.2.3", "10.1.2.3", 33, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        IPAddressMatchesPrefix(Address(c.address), Address(c.prefix), c.bits),
        c.want)
        << c.address << " in " << c.prefix << "/" << c.bits;
  }
  // Sizes no conversion reconciles.
  EXPECT_FALSE(IPAddressMatchesPrefix(IPAddress(), Address("10.0.0.0"), 0));
  EXPECT_FALSE(IPAddressMatchesPrefix(Address("::1"), IPAddress(), 0));
}

TEST(IPAddressTest, ParseCIDRBlock) {
  struct Case {
    std::string text;
    const char* address;  // nullptr when it must fail
    size_t bits;
  };
  // The bit count is read as bare decimal digits, so 08 is 8 while signs, spaces and 0x are
  // refused. 4294967296 is 2^32, which would wrap to 0 in 32 bits and pass as "/0" if overflow
  // went unnoticed.
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0", 8},
      {"10.0.0.0/0", "10.0.0.0", 0},
      {"10.0.0.0/32", "10.0.0.0", 32},
      {"10.0.0.0/08", "10.0.0.0", 8},
      {"::/128", "::", 128},
      {"2001:db8::/32", "2001:db8::", 32},
      {"10.0.0.0/33", nullptr, 0},
      {"::/129", nullptr, 0},
      {"10.0.0.0/ 8", nullptr, 0},
      {"10.0.0.0/+8", nullptr, 0},
      {"10.0.0.0/-8", nullptr, 0},
      {"10.0.0.0/8x", nullptr, 0},
      {"10.0.0.0/0x8", nullptr, 0},
      {"10.0.0.0/4294967296", nullptr, 0},
      {"10.0.0.0/8/1", nullptr, 0},
      {"10.0.0.0/", nullptr, 0},
      {"/8", nullptr, 0},
      {"10.0.0.0", nullptr, 0},
      {"", nullptr, 0},
      {"/", nullptr, 0},
      {"10.0.0/8", nullptr, 0},
      {" 10.0.0.0/8", nullptr, 0},
      {"10.0.0.0\0/8"s, nullptr, 0},
  };
  for (const Case& c : cases) {
    IPAddress address;
    // 999 is above every valid bit count, so finding it afterwards shows that a failed parse did
    // not write the output.
    size_t bits = 999;
    const bool ok = ParseCIDRBlock(c.text, &address, &bits);
    if (c.address == nullptr) {
      EXPECT_FALSE(ok) << c.text;
      EXPECT_EQ(bits, 999u) << c.text;
    } else {
      EXPECT_TRUE(ok) << c.text;
      EXPECT_EQ(address.ToString(), c.address) << c.text;
      EXPECT_EQ(bits, c.bits) << c.text;
    }
  }
  // A bad bit count after a good address leaves the address assigned.
  IPAddress address;
  size_t bits = 7;
  // The address part is stored before the bit count is judged, so only the return value tells a
  // caller whether the block parsed.
  EXPECT_FALSE(ParseCIDRBlock("10.0.0.0/33", &address, &bits));
  EXPECT_EQ(address.ToString(), "10.0.0.0");
  EXPECT_EQ(bits, 7u);
}

TEST(IPAddressTest, ParseURLHostnameToAddress) {
  struct Case {
    std::string host;
    bool want;
    const char* stored;  // the address left behind ("" when empty)
  };
  const Case cases[] = {
      {"[::1]", true, "::1"},
      {"[2001:db8::1]", true, "2001:db8::1"},
      {"1.2.3.4", true, "1.2.3.4"},
      {"[1.2.3.4]", false, "1.2.3.4"},
      {"::1", false, "::1"},
      {"[]", false, ""},
      {"[", false, ""},
      {"]", false, ""},
      {"[::1", false, ""},
      {"::1]", false, ""},
      {"[[::1]]", false, ""},
      {"example.com", false, ""},
      {"", false, ""},
      {"[::1]\0"s, false, ""},
  };
  for (const Case& c : cases) {
    // The starting value appears in no row, so an empty result shows that it was cleared, not
    // merely left alone.
    IPAddress address = IPAddress(9, 9, 9, 9);
    EXPECT_EQ(ParseURLHostnameToAddress(c.host, &address), c.want) << c.host;
    EXPECT_EQ(address.ToString(), c.stored) << c.host;
  }
}

TEST(IPAddressTest, PrefixLengths) {
  struct Case {
    const char* a;
    const char* b;
    size_t common;
  };
  const Case cases[] = {
      {"10.0.0.0", "10.0.0.0", 32},
      {"10.0.0.0", "11.0.0.0", 7},
      {"0.0.0.0", "128.0.0.0", 0},
      {"10.0.0.0", "10.0.0.1", 31},
      {"192.168.1.1", "192.168.2.1", 22},
      {"::", "::", 128},
      {"::", "::1", 127},
      {"2001:db8::", "2001:db9::", 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommonPrefixLength(Address(c.a), Address(c.b)), c.common)
        << c.a << " " << c.b;
  }
  struct MaskCase {
    const char* mask;
    size_t bits;
  };
  const MaskCase masks[] = {
      {"255.255.255.0", 24},
      {"255.255.255.128", 25},
      {"255.0.255.0", 8},
      {"0.0.0.0", 0},
      {"255.255.255.255", 32},
      {"128.0.0.0", 1},
      {"ffff:ffff::", 32},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
      {"::", 0},
  };
  for (const MaskCase& c : masks) {
    EXPECT_EQ(MaskPrefixLength(Address(c.mask)), c.bits) << c.mask;
  }
}

TEST(IPAddressTest, AddressFamily) {
  EXPECT_EQ(GetAddressFamily(Address("1.2.3.4")), ADDRESS_FAMILY_IPV4);
  EXPECT_EQ(GetAddressFamily(Address("::1")), ADDRESS_FAMILY_IPV6);
  EXPECT_EQ(GetAddressFamily(IPAddress()), ADDRESS_FAMILY_UNSPECIFIED);
  // Eight bytes lie between the two address sizes, so this row fails if the family is chosen by a
  // range instead of an exact size.
  EXPECT_EQ(GetAddressFamily(IPAddress::AllZeros(8)),
            ADDRESS_FAMILY_UNSPECIFIED);
  // Pins the plain numbers, so that reordering the enumerators shows up here.
  EXPECT_EQ(ADDRESS_FAMILY_UNSPECIFIED, 0);
  EXPECT_EQ(ADDRESS_FAMILY_IPV4, 1);
  EXPECT_EQ(ADDRESS_FAMILY_IPV6, 2);
}

TEST(IPAddressTest, TextHelpers) {
  uint8_t out[16];
  // The filler differs from the expected bytes, so a match means that the parser wrote them.
  std::memset(out, 0xee, sizeof out);
  EXPECT_TRUE(IPv4StringToAddress("1.2.3.4", out));
  EXPECT_EQ(out[3], 4);
  EXPECT_FALSE(IPv4StringToAddress("1.2.3.4\0"s, out));
  EXPECT_TRUE(IPv6StringToAddress("::2", out));
  EXPECT_EQ(out[15], 2);
  // Trailing space is not trimmed; the whole view has to be the address.
  EXPECT_FALSE(IPv6StringToAddress("::2 ", out));
  // A view that is not NUL-terminated ends where the view ends.
  const std::string longer = "10.0.0.1234";
  EXPECT_TRUE(IPv4StringToAddress(std::string_view(longer).substr(0, 8), out));
  EXPECT_EQ(out[3], 1);

  char text[46];
  const uint8_t v4[] = {10, 20, 30, 40};
  EXPECT_TRUE(IPv4AddressToString(v4, text, sizeof text));
  EXPECT_STREQ(text, "10.20.30.40");
  // The text has 11 characters and needs a twelfth for the terminating NUL.
  EXPECT_FALSE(IPv4AddressToString(v4, text, 11));
  EXPECT_TRUE(IPv6AddressToString(IPAddress::IPv6Localhost().bytes().data(),
                                  text, sizeof text));
  EXPECT_STREQ(text, "::1");
  // "::1" needs four characters with its NUL, so three are one too few.
  EXPECT_FALSE(
      IPv6AddressToString(IPAddress::IPv6Localhost().bytes().data(), text, 3));
  EXPECT_FALSE(
      IPv6AddressToString(IPAddress::IPv6Localhost().bytes().data(), text, 0));
}

TEST(IPAddressTest, OrdersIPv4BeforeIPv6ThenByBytes) {
  std::vector<IPAddress> addresses = {
      Address("::1"),      Address("10.0.0.2"),  Address("::"),
      Address("10.0.0.1"), Address("255.0.0.0"), IPAddress(),
  };
  std::sort(addresses.begin(), addresses.end());
  std::vector<std::string> texts;
  for (const IPAddress& a : addresses) texts.push_back(a.ToString());
  EXPECT_EQ(texts, (std::vector<std::string>{"", "10.0.0.1", "10.0.0.2",
                                             "255.0.0.0", "::", "::1"}));
  EXPECT_EQ(Address("1.2.3.4"), IPAddress(1, 2, 3, 4));
  // The plain and mapped forms differ in size and are therefore unequal; code that wants them to
  // match has to convert one first.
  EXPECT_NE(Address("1.2.3.4"), Address("::ffff:1.2.3.4"));
}

}  // namespace
}  // namespace lumo
