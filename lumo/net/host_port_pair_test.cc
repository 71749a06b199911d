/*
 * Checks the value behaviour of HostPortPair: emptiness, text form, equality, ordering, setters,
 * copies, moves and conversion from an endpoint. Several tests loop over a local table of inputs
 * and expected results, so a new case is usually one more row. The checks use EXPECT, which lets
 * the remaining rows run after one fails.
 */
#include "lumo/net/host_port_pair.h"

#include <utility>

#include "gtest/gtest.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"

namespace lumo {
namespace {

// The two mixed rows, "" with 80 and "a" with 0, show that one unset field is not enough.
TEST(HostPortPairTest, EmptyOnlyWithoutHostAndPort) {
  struct Case {
    HostPortPair pair;
    bool empty;
  } cases[] = {
      {HostPortPair(), true},
      {HostPortPair("", 0), true},
      {HostPortPair("", 80), false},
      {HostPortPair("a", 0), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pair.IsEmpty(), c.empty) << c.pair.ToString();
  }
  EXPECT_EQ(HostPortPair().host(), "");
  EXPECT_EQ(HostPortPair().port(), 0);
}

TEST(HostPortPairTest, ToStringWritesHostAsStored) {
  struct Case {
    HostPortPair pair;
    const char* want;
  } cases[] = {
      {HostPortPair("::1", 443), "::1:443"},
      {HostPortPair("example.org", 0), "example.org:0"},
      {HostPortPair("Example.ORG", 65535), "Example.ORG:65535"},
      {HostPortPair("10.0.0.1", 8), "10.0.0.1:8"},
      {HostPortPair(), ":0"},
  };
  // ToString gives a std::string, so this compares characters even though the expected value is a
  // pointer.
  for (const Case& c : cases) EXPECT_EQ(c.pair.ToString(), c.want);
}

TEST(HostPortPairTest, EqualityIsByteWise) {
  EXPECT_TRUE(HostPortPair("host", 1).Equals(HostPortPair("host", 1)));
  EXPECT_TRUE(HostPortPair("host", 1) == HostPortPair("host", 1));
  EXPECT_FALSE(HostPortPair("Host", 1) == HostPortPair("host", 1));
  EXPECT_FALSE(HostPortPair("host", 1) == HostPortPair("host", 2));
  EXPECT_TRUE(HostPortPair("host", 1) != HostPortPair("host", 2));
}

TEST(HostPortPairTest, OrdersByPortThenHost) {
  struct Case {
    HostPortPair a;
    HostPortPair b;
    bool a_less;
    bool b_less;
  } cases[] = {
      // The port decides first.
      {HostPortPair("b", 1), HostPortPair("a", 2), true, false},
      // Equal ports: the host, byte-wise ("H" is 0x48, "h" is 0x68).
      {HostPortPair("Host", 5), HostPortPair("host", 5), true, false},
      // A prefix comes first.
      {HostPortPair("ab", 5), HostPortPair("abc", 5), true, false},
      // Bytes above 0x7f order after ASCII.
      {HostPortPair("z", 5), HostPortPair("\xc3\xa9", 5), true, false},
      {HostPortPair("same", 5), HostPortPair("same", 5), false, false},
  };
  // Checking both directions catches a comparison that acts like <=: the "same" row wants false
  // twice.
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.a_less) << c.a.ToString() << " " << c.b.ToString();
    EXPECT_EQ(c.b < c.a, c.b_less) << c.a.ToString() << " " << c.b.ToString();
  }
}

TEST(HostPortPairTest, SettersAndSelfAssignment) {
  HostPortPair pair("a", 1);
  pair.set_host("b");
  pair.set_port(2);
  EXPECT_EQ(pair.ToString(), "b:2");
  // host() returns a reference to the pair's own string, so set_host receives its own member and
  // must leave it intact.
  pair.set_host(pair.host());
  EXPECT_EQ(pair.host(), "b");
}

TEST(HostPortPairTest, MovedFromKeepsPortAndLosesHost) {
  HostPortPair from("some.host", 8080);
  HostPortPair to(std::move(from));
  EXPECT_EQ(to.ToString(), "some.host:8080");
  EXPECT_EQ(from.host(), "");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(from.port(), 8080);

  HostPortPair assigned;
  // The construction above used the move constructor; this goes through move assignment, with the
  // pair just filled as the source.
  assigned = std::move(to);
  EXPECT_EQ(assigned.ToString(), "some.host:8080");
  EXPECT_EQ(to.host(), "");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(to.port(), 8080);

  HostPortPair copy;
  copy = assigned;
  EXPECT_EQ(copy, assigned);
  // Copying, unlike the moves above, must leave the source's host in place.
  EXPECT_EQ(assigned.host(), "some.host");
}

TEST(HostPortPairTest, FromIPEndPointUsesAddressTextWithoutBrackets) {
  struct Case {
    IPEndPoint endpoint;
    const char* host;
    unsigned short port;
  } cases[] = {
      {IPEndPoint(IPAddress::IPv6Localhost(), 443), "::1", 443},
      {IPEndPoint(IPAddress(192, 168, 1, 2), 0), "192.168.1.2", 0},
      {IPEndPoint(IPAddress(0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 1),
                  65535),
       "2001:db8::1", 65535},
  };
  // The last row's sixteen bytes become "2001:db8::1", with the run of zeros shortened to "::".
  // Ports 0 and 65535 cover both ends of the range.
  for (const Case& c : cases) {
    HostPortPair pair = HostPortPair::FromIPEndPoint(c.endpoint);
    EXPECT_EQ(pair.host(), c.host);
    EXPECT_EQ(pair.port(), c.port);
  }
}

}  // namespace
}  // namespace lumo
