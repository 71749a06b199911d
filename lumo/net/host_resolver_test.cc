#include "lumo/net/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/testing/address_literals.h"
#include "lumo/net/testing/isolated_network.h"
#include "lumo/net/testing/skip_unless.h"

namespace lumo {
namespace {

// Every lookup here is a literal, or a name from a hosts file inside an
// isolated network: nothing ever reaches a DNS server.

using testing::Endpoint;

struct Outcome {
  int calls = 0;
  bool success = false;
  std::vector<IPEndPoint> addresses;
};

bool Resolve(const HostPortPair& host_port, Outcome* outcome) {
  return ResolveHost(host_port,
                     [outcome](bool success, const std::vector<IPEndPoint>& a) {
                       ++outcome->calls;
                       outcome->success = success;
                       outcome->addresses = a;
                     });
}

TEST(ResolveHostTest, EmptyHostFailsWithoutResolving) {
  Outcome outcome;
  EXPECT_FALSE(Resolve(HostPortPair("", 80), &outcome));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.addresses.empty());
}

// The resolver would stop reading at the NUL and answer for "127.0.0.1".
TEST(ResolveHostTest, HostWithNulCharacterFails) {
  Outcome outcome;
  EXPECT_FALSE(
      Resolve(HostPortPair(std::string("127.0.0.1\0.evil", 15), 80), &outcome));
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_FALSE(outcome.success);
  EXPECT_TRUE(outcome.addresses.empty());
}

TEST(ResolveHostTest, LiteralsGiveOneEndpointWithThePort) {
  struct Case {
    const char* host;
    uint16_t port;
  } cases[] = {
      {"127.0.0.1", 443},
      {"::1", 80},
      {"127.1.2.3", 0},
      {"::ffff:127.0.0.9", 65535},
  };
  for (const Case& c : cases) {
    Outcome outcome;
    // Without a socket type the resolver repeats every address per type;
    // those repeats collapse.
    EXPECT_TRUE(Resolve(HostPortPair(c.host, c.port), &outcome)) << c.host;
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.success);
    ASSERT_EQ(outcome.addresses.size(), 1u) << c.host;
    EXPECT_EQ(outcome.addresses[0], Endpoint(c.host, c.port));
  }
}

TEST(ResolveHostTest, EmptyCallbackThrows) {
  EXPECT_THROW(ResolveHost(HostPortPair("", 1), ResolveHostCallback()),
               std::bad_function_call);
  EXPECT_THROW(ResolveHost(HostPortPair("127.0.0.1", 1), ResolveHostCallback()),
               std::bad_function_call);
}

// The system's own answer, repeats included, in its order.
std::vector<IPEndPoint> RawAnswers(const char* host, const char* service) {
  std::vector<IPEndPoint> answers;
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  addrinfo* result = nullptr;
  if (getaddrinfo(host, service, &hints, &result) != 0) return answers;
  for (addrinfo* e = result; e != nullptr; e = e->ai_next) {
    IPEndPoint endpoint;
    if (endpoint.FromSockAddr(e->ai_addr, static_cast<int>(e->ai_addrlen))) {
      answers.push_back(endpoint);
    }
  }
  freeaddrinfo(result);
  return answers;
}

TEST(ResolveHostTest, NamesKeepResolverOrderAndListEachAddressOnce) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  testing::IsolatedNetworkConfig config;
  config.hosts =
      "127.0.0.1 localhost\n"
      "::1 multi.lumo.test\n"
      "127.0.0.1 multi.lumo.test\n"
      "::1 multi.lumo.test\n"
      "127.0.0.2 multi.lumo.test\n";
  const auto body = [] {
    const std::vector<IPEndPoint> raw = RawAnswers("multi.lumo.test", "8080");
    ASSERT_FALSE(raw.empty());
    std::vector<IPEndPoint> want;
    for (const IPEndPoint& e : raw) {
      bool seen = false;
      for (const IPEndPoint& w : want) seen = seen || w == e;
      if (!seen) want.push_back(e);
    }
    // The system does repeat (once per socket type), so there is something
    // to collapse.
    ASSERT_LT(want.size(), raw.size());

    Outcome outcome;
    EXPECT_TRUE(Resolve(HostPortPair("multi.lumo.test", 8080), &outcome));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.addresses, want);
    std::set<IPAddress> distinct;
    for (const IPEndPoint& e : outcome.addresses) {
      EXPECT_EQ(e.port(), 8080);
      distinct.insert(e.address());
    }
    EXPECT_EQ(distinct.size(), outcome.addresses.size());
    // Both families and all three addresses are there.
    EXPECT_EQ(outcome.addresses.size(), 3u);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

TEST(ResolveHostTest, PortZeroIsPassedAsService) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  testing::IsolatedNetworkConfig config;
  config.hosts = "127.0.0.5 zero.lumo.test\n";
  const auto body = [] {
    Outcome outcome;
    EXPECT_TRUE(Resolve(HostPortPair("zero.lumo.test", 0), &outcome));
    ASSERT_EQ(outcome.addresses.size(), 1u);
    EXPECT_EQ(outcome.addresses[0], Endpoint("127.0.0.5", 0));
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

TEST(ResolveHostTest, UnknownNameFails) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  // Inside the isolated network a DNS query has no route to go anywhere.
  testing::IsolatedNetworkConfig config;
  config.hosts = "127.0.0.1 localhost\n";
  const auto body = [] {
    Outcome outcome;
    EXPECT_FALSE(Resolve(HostPortPair("no-such-host.lumo.test", 80), &outcome));
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(outcome.success);
    EXPECT_TRUE(outcome.addresses.empty());
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

}  // namespace
}  // namespace lumo
