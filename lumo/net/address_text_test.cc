/*
 * Checks the address parsers and printers without the sockets API, using tables that pair text
 * with bytes written as hex. Parser output is pre-filled with a marker byte, so a refused text
 * must also prove that it wrote nothing. The printer tests then try buffers of exactly the needed
 * size and one character less, where IPv4 and IPv6 fail differently. A seeded random round trip
 * finally runs printer output back through the parsers.
 */
#include "lumo/net/address_text.h"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "lumo/net/testing/hex.h"

namespace lumo {
namespace {

using testing::Hex;

// Reads two hex digits per byte, so "0a000001" becomes 10, 0, 0, 1. The caller's buffer must hold
// half as many bytes as `hex` has characters; an odd last digit is ignored.
void FromHex(const std::string& hex, uint8_t* bytes) {
  for (size_t i = 0; i < hex.size() / 2; ++i) {
    bytes[i] =
        static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  }
}

TEST(AddressTextTest, ParsesDottedQuads) {
  struct Case {
    const char* text;
    const char* want;  // hex bytes, or nullptr when the text must fail
  };
  const Case cases[] = {
      {"1.2.3.4", "01020304"},
      {"0.0.0.0", "00000000"},
      {"255.255.255.255", "ffffffff"},
      {"192.168.1.1", "c0a80101"},
      // Shape.
      {"", nullptr},
      {".", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4.5", nullptr},
      {"1.2.3.", nullptr},
      {"1.2.3.4.", nullptr},
      {".1.2.3.4", nullptr},
      {"1..2.3", nullptr},
      {"1..2.3.4", nullptr},
      {"1234", nullptr},
      // Range.
      {"256.1.1.1", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.1000", nullptr},
      {"4294967295", nullptr},
      {"00256.1.1.1", nullptr},
      // Foreign characters: blanks, signs, hexadecimal, other separators.
      {" 1.2.3.4", nullptr},
      {"1.2.3.4 ", nullptr},
      {"1.2.3.4\n", nullptr},
      {"+1.2.3.4", nullptr},
      {"-1.2.3.4", nullptr},
      {"0x1.2.3.4", nullptr},
      {"1.2.3.a", nullptr},
      {"1,2,3,4", nullptr},
      {"1.2.3.4/8", nullptr},
      // Leading zeros: at most two before a non-zero digit, always decimal.
      {"010.001.000.1", "0a010001"},
      {"007.0.0.0", "07000000"},
      {"000.0.0.0", "00000000"},
      {"00255.1.1.1", "ff010101"},
      {"0255.0.0.0", "ff000000"},
      {"1.2.3.04", "01020304"},
      {"0000.1.1.1", nullptr},
      {"0001.1.1.1", nullptr},
      {"1.2.3.0000", nullptr},
      {"1.2.0001.3", nullptr},
      {"00000", nullptr},
  };
  for (const Case& c : cases) {
    uint8_t out[4] = {0xee, 0xee, 0xee, 0xee};
    const int rv = inet_pton4(c.text, out);
    if (c.want == nullptr) {
      EXPECT_NE(rv, 0) << '"' << c.text << '"';
      EXPECT_EQ(Hex(out, 4), "eeeeeeee") << "output written on failure";
    } else {
      EXPECT_EQ(rv, 0) << '"' << c.text << '"';
      EXPECT_EQ(Hex(out, 4), c.want) << '"' << c.text << '"';
    }
  }
}

TEST(AddressTextTest, ParsesIPv6Text) {
  struct Case {
    const char* text;
    const char* want;  // hex bytes, or nullptr when the text must fail
  };
  // The group count decides many of these cases. "1:2:3:4:5:6:7::" has seven groups, so "::"
  // stands for one zero group, but "1:2:3:4:5:6:7::8" already has eight and leaves "::" nothing to
  // stand for. A dotted tail takes the place of two groups: six groups before it fill the 16
  // bytes, and seven are too many.
  const Case cases[] = {
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"0:0:0:0:0:0:0:0", "00000000000000000000000000000000"},
      {"0000:0000:0000:0000:0000:0000:0000:0000",
       "00000000000000000000000000000000"},
      {"ABCD:ef01:2345:6789:AbCd:EF01:2345:6789",
       "abcdef0123456789abcdef0123456789"},
      {"fe80::1", "fe800000000000000000000000000001"},
      {"2001:db8::1", "20010db8000000000000000000000001"},
      {"1::2:3:4:5:6:7", "00010000000200030004000500060007"},
      {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"1:0::0:8", "00010000000000000000000000000008"},
      // Dotted-quad tails, with the IPv4 rules (leading zeros too).
      {"::ffff:1.2.3.4", "00000000000000000000ffff01020304"},
      {"::1.2.3.4", "00000000000000000000000001020304"},
      {"1:2:3:4:5:6:1.2.3.4", "00010002000300040005000601020304"},
      {"::ffff:001.002.003.004", "00000000000000000000ffff01020304"},
      {"::ffff:010.0.0.1", "00000000000000000000ffff0a000001"},
      {"::ffff:1.2.3", nullptr},
      {"::ffff:256.1.1.1", nullptr},
      {"::ffff:0000.1.1.1", nullptr},
      {"::ffff:1.2.3.4:5", nullptr},
      {"::ffff:1.2.3.4.5", nullptr},
      {"1:2:3:4:5:6:7:1.2.3.4", nullptr},
      {"::.1.2.3", nullptr},
      {"1.2.3.4", nullptr},
      // Colons.
      {"", nullptr},
      {":", nullptr},
      {":1", nullptr},
      {":::", nullptr},
      {"1:::2", nullptr},
      {"1::2::3", nullptr},
      {"1:", nullptr},
      {"::1:", nullptr},
      {"1:2:3:4:5:6:7:8:", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4:5:6:7", nullptr},
      {"1:2:3:4:5:6:7::8", nullptr},
      {"::1:2:3:4:5:6:7:8", nullptr},
      // Groups.
      {"12345::", nullptr},
      {"00000::", nullptr},
      {"::1ffff", nullptr},
      {"g::", nullptr},
      // Anything else.
      {" ::1", nullptr},
      {"::1 ", nullptr},
      {"[::1]", nullptr},
      {"fe80::1%eth0", nullptr},
      {"fe80::1%1", nullptr},
      {"-::1", nullptr},
  };
  for (const Case& c : cases) {
    uint8_t out[16];
    // Some texts turn out bad only at their end. "1:2:3:4:5:6:7" yields 14 good bytes before the
    // missing group shows, and none of them may reach the output.
    std::memset(out, 0xee, sizeof out);
    const int rv = inet_pton6(c.text, out);
    if (c.want == nullptr) {
      // The contract promises only a negative value on failure, so no particular code is expected
      // here.
      EXPECT_NE(rv, 0) << '"' << c.text << '"';
      EXPECT_EQ(Hex(out, 16), std::string(32, 'e')) << "written on failure";
    } else {
      EXPECT_EQ(rv, 0) << '"' << c.text << '"';
      EXPECT_EQ(Hex(out, 16), c.want) << '"' << c.text << '"';
    }
  }
}

TEST(AddressTextTest, PrintsDottedQuads) {
  struct Case {
    const char* bytes;
    const char* want;
  };
  const Case cases[] = {
      {"01020304", "1.2.3.4"},
      {"00000000", "0.0.0.0"},
      {"ffffffff", "255.255.255.255"},
      {"0a000001", "10.0.0.1"},
  };
  for (const Case& c : cases) {
    uint8_t bytes[4];
    FromHex(c.bytes, bytes);
    char out[16];
    // ASSERT rather than EXPECT, because `out` is uninitialised and must not be read as a string
    // if printing failed.
    ASSERT_EQ(inet_ntop4(bytes, out, sizeof out), 0);
    EXPECT_STREQ(out, c.want);
  }
}

TEST(AddressTextTest, DottedQuadThatDoesNotFitWritesNothing) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  char out[16];
  // "1.2.3.4" and its NUL need 8 characters.
  ASSERT_EQ(inet_ntop4(bytes, out, 8), 0);
  EXPECT_STREQ(out, "1.2.3.4");
  // Size 7 has room for the text but not for its NUL, which must count as not fitting.
  for (size_t size : {7u, 1u, 0u}) {
    // Refilled for each size, since `out` still holds the text of the successful call.
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(inet_ntop4(bytes, out, size), -1) << size;
    EXPECT_EQ(out[0], 'x') << size;
  }
  const uint8_t widest[] = {255, 255, 255, 255};
  // The widest quad has 15 characters, so 16 is the smallest size that fits every IPv4 address.
  EXPECT_EQ(inet_ntop4(widest, out, 15), -1);
  EXPECT_EQ(inet_ntop4(widest, out, 16), 0);
  EXPECT_STREQ(out, "255.255.255.255");
}

TEST(AddressTextTest, PrintsIPv6CompressedForm) {
  struct Case {
    const char* bytes;
    const char* want;
  };
  // The run cases differ in where the longest run lies. The words 1,0,0,2,0,0,0,3 have runs of two
  // and three, so the later one is shortened to give "1:0:0:2::3". In 1,0,0,2,0,0,3,4 both runs
  // have two words, and the first is taken.
  const Case cases[] = {
      {"00000000000000000000000000000000", "::"},
      {"00000000000000000000000000000001", "::1"},
      {"00010000000000000000000000000000", "1::"},
      {"00010002000300040005000600070008", "1:2:3:4:5:6:7:8"},
      // The longest run wins; the first of two equal runs wins.
      {"00010000000000020000000000000003", "1:0:0:2::3"},
      {"00010000000000020000000000030004", "1::2:0:0:3:4"},
      {"00000000000000000001000000000000", "::1:0:0:0"},
      {"00000000000100000000000000000000", "0:0:1::"},
      // A single zero word is not compressed.
      {"00010000000300040005000600070008", "1:0:3:4:5:6:7:8"},
      {"00000001000000010000000100000001", "0:1:0:1:0:1:0:1"},
      // Lowercase, no leading zeros.
      {"abcdef0123456789abcdef0123456789",
       "abcd:ef01:2345:6789:abcd:ef01:2345:6789"},
      {"000a00b0000c0d00000e00f0000100ff", "a:b0:c:d00:e:f0:1:ff"},
      {"fe800000000000000000000000000001", "fe80::1"},
      {"20010db8000000000000000000000001", "2001:db8::1"},
      // Never dotted: mapped and compatible addresses print in hex.
      {"00000000000000000000ffffc0a80101", "::ffff:c0a8:101"},
      {"00000000000000000000000001020304", "::102:304"},
      {"ffffffffffffffffffffffffffffffff",
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const Case& c : cases) {
    uint8_t bytes[16];
    FromHex(c.bytes, bytes);
    char out[46];
    ASSERT_EQ(inet_ntop6(bytes, out, sizeof out), 0) << c.want;
    EXPECT_STREQ(out, c.want);
  }
}

TEST(AddressTextTest, IPv6ThatDoesNotFitIsCutAndReported) {
  uint8_t bytes[16];
  FromHex("20010db8000000000000000000000001", bytes);  // "2001:db8::1"
  char out[46];
  // The text has 11 characters, so 12 is the exact fit.
  ASSERT_EQ(inet_ntop6(bytes, out, 12), 0);
  EXPECT_STREQ(out, "2001:db8::1");

  struct Case {
    size_t size;
    const char* want;
  };
  // A size of n keeps the first n - 1 characters. The cut at 11 gives "2001:db8::", which is
  // itself a valid but different address, so callers must look at the result and not only at the
  // text.
  for (const Case& c : {Case{11, "2001:db8::"}, Case{5, "2001"}, Case{1, ""}}) {
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(inet_ntop6(bytes, out, c.size), -3) << c.size;
    EXPECT_STREQ(out, c.want) << c.size;
  }
  // No room even for the NUL: nothing is written, and that is a failure.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(inet_ntop6(bytes, out, 0), -3);
  EXPECT_EQ(out[0], 'x');

  uint8_t widest[16];
  std::memset(widest, 0xff, sizeof widest);
  // Eight groups of four digits and seven colons make 39 characters, so only 40 leaves room for
  // the NUL.
  EXPECT_EQ(inet_ntop6(widest, out, 39), -3);
  EXPECT_EQ(inet_ntop6(widest, out, 40), 0);
}

// Whatever the printer writes, the parser reads back to the same bytes.
TEST(AddressTextTest, PrintedTextParsesBack) {
  // The fixed seed makes the sequence the same on every run, so a failing address can be
  // reproduced.
  std::mt19937 rng(20240601);
  for (int i = 0; i < 200000; ++i) {
    uint8_t bytes[16];
    for (int w = 0; w < 8; ++w) {
      // Many zero words, so that runs of every length and place occur.
      const unsigned v = rng() % 2 == 0 ? 0 : rng() & 0xffff;
      // Words are stored high byte first, the order the printer reads them in: 0x0db8 becomes 0d,
      // b8.
      bytes[2 * w] = static_cast<uint8_t>(v >> 8);
      bytes[2 * w + 1] = static_cast<uint8_t>(v);
    }
    char text[46];
    // A failed ASSERT leaves the test at once, so one defect does not report up to 200000 times.
    ASSERT_EQ(inet_ntop6(bytes, text, sizeof text), 0);
    uint8_t back[16];
    ASSERT_EQ(inet_pton6(text, back), 0) << text;
    // A "::" standing for the wrong number of groups would shift the bytes and show here. Choosing
    // the second of two equal runs would not, as it parses back to the same bytes; the table of
    // printed forms covers that choice.
    ASSERT_EQ(Hex(back, 16), Hex(bytes, 16)) << text;

    ASSERT_EQ(inet_ntop4(bytes, text, sizeof text), 0);
    ASSERT_EQ(inet_pton4(text, back), 0) << text;
    ASSERT_EQ(Hex(back, 4), Hex(bytes, 4)) << text;
  }
}

}  // namespace
}  // namespace lumo
