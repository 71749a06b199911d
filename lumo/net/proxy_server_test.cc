/*
 * Tests the proxy value type first, then the process-wide proxy. The value tests cover what
 * construction keeps or drops, the scheme predicates and default ports, comparison, and copying
 * and moving. Because equality ignores credentials, tests that care about them compare the user
 * name or password separately. The two global tests share one stored proxy and each sets it back
 * to direct before ending, so that neither depends on running first.
 */
#include "lumo/net/proxy_server.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace lumo {
namespace {

// Fixes scheme, host and port, so two results can differ in their credentials alone.
ProxyServer HttpProxy(const std::string& user, const std::string& pass) {
  return ProxyServer(ProxyServer::SCHEME_HTTP, HostPortPair("proxy.lan", 3128),
                     ProxyAuth{user, pass});
}

// The numbers matter beyond logging: operator< sorts by them, so renumbering would change the
// order of proxies.
TEST(ProxyServerTest, SchemeValuesAreSingleBits) {
  EXPECT_EQ(ProxyServer::SCHEME_INVALID, 1);
  EXPECT_EQ(ProxyServer::SCHEME_DIRECT, 2);
  EXPECT_EQ(ProxyServer::SCHEME_HTTP, 4);
  EXPECT_EQ(ProxyServer::SCHEME_SOCKS, 16);
}

TEST(ProxyServerTest, DefaultIsDirect) {
  ProxyServer proxy;
  EXPECT_EQ(proxy.scheme(), ProxyServer::SCHEME_DIRECT);
  EXPECT_TRUE(proxy.host_port_pair().IsEmpty());
  EXPECT_TRUE(proxy.proxy_auth().username.empty());
  EXPECT_TRUE(proxy.proxy_auth().password.empty());
  EXPECT_FALSE(proxy.is_trusted_proxy());
  // The default constructor and Direct() take different constructors, so this checks that both
  // arrive at the same value.
  EXPECT_EQ(proxy, ProxyServer::Direct());
}

TEST(ProxyServerTest, DirectAndInvalidDropHostAndCredentials) {
  for (ProxyServer::Scheme scheme :
       {ProxyServer::SCHEME_DIRECT, ProxyServer::SCHEME_INVALID}) {
    ProxyServer proxy(scheme, HostPortPair("proxy.lan", 8080),
                      ProxyAuth{"user", "secret"});
    EXPECT_EQ(proxy.scheme(), scheme);
    EXPECT_EQ(proxy.host_port_pair().host(), "");
    EXPECT_EQ(proxy.host_port_pair().port(), 0);
    EXPECT_EQ(proxy.proxy_auth().username, "");
    EXPECT_EQ(proxy.proxy_auth().password, "");
  }
  // A different host and port from the loop above: once they are dropped, nothing is left to tell
  // this value from Direct().
  ProxyServer direct(ProxyServer::SCHEME_DIRECT, HostPortPair("p", 1),
                     ProxyAuth{"u", "p"});
  EXPECT_EQ(direct, ProxyServer::Direct());
  EXPECT_TRUE(direct.is_valid());
  ProxyServer invalid(ProxyServer::SCHEME_INVALID, HostPortPair("p", 1),
                      ProxyAuth{"u", "p"});
  EXPECT_FALSE(invalid.is_valid());
}

TEST(ProxyServerTest, OtherSchemesKeepHostAndCredentials) {
  // 8 lies between HTTP (4) and SOCKS (16) and has no enumerator. The cast is well defined because
  // the enum's underlying type is fixed as int32_t. The constructor clears data for two named
  // schemes, so this one takes the keeping path.
  const ProxyServer::Scheme unlisted = static_cast<ProxyServer::Scheme>(8);
  for (ProxyServer::Scheme scheme :
       {ProxyServer::SCHEME_HTTP, ProxyServer::SCHEME_SOCKS, unlisted}) {
    ProxyServer proxy(scheme, HostPortPair("proxy.lan", 8080),
                      ProxyAuth{"user", "secret"});
    EXPECT_EQ(proxy.host_port_pair().ToString(), "proxy.lan:8080");
    EXPECT_EQ(proxy.proxy_auth().username, "user");
    EXPECT_EQ(proxy.proxy_auth().password, "secret");
  }
}

TEST(ProxyServerTest, Predicates) {
  struct Case {
    ProxyServer::Scheme scheme;
    bool direct, http, socks, valid;
  } cases[] = {
      {ProxyServer::SCHEME_INVALID, false, false, false, false},
      {ProxyServer::SCHEME_DIRECT, true, false, false, true},
      {ProxyServer::SCHEME_HTTP, false, true, false, true},
      {ProxyServer::SCHEME_SOCKS, false, false, true, true},
  };
  // The scheme is streamed into the failure message as a number, which tells which row failed; a
  // 16 points to the SOCKS row.
  for (const Case& c : cases) {
    ProxyServer proxy(c.scheme, HostPortPair("h", 1), ProxyAuth());
    EXPECT_EQ(proxy.is_direct(), c.direct) << c.scheme;
    EXPECT_EQ(proxy.is_http(), c.http) << c.scheme;
    EXPECT_EQ(proxy.is_http_like(), c.http) << c.scheme;
    EXPECT_EQ(proxy.is_socks(), c.socks) << c.scheme;
    EXPECT_EQ(proxy.is_valid(), c.valid) << c.scheme;
    EXPECT_FALSE(proxy.is_https());
    EXPECT_FALSE(proxy.is_quic());
    EXPECT_FALSE(proxy.is_trusted_proxy());
  }
}

TEST(ProxyServerTest, DefaultPorts) {
  EXPECT_EQ(ProxyServer::GetDefaultPortForScheme(ProxyServer::SCHEME_HTTP), 80);
  EXPECT_EQ(ProxyServer::GetDefaultPortForScheme(ProxyServer::SCHEME_SOCKS),
            1080);
  EXPECT_EQ(ProxyServer::GetDefaultPortForScheme(ProxyServer::SCHEME_DIRECT),
            -1);
  EXPECT_EQ(ProxyServer::GetDefaultPortForScheme(ProxyServer::SCHEME_INVALID),
            -1);
  // 64 has no case label, so it falls to the default branch and gives -1 like the direct and
  // invalid schemes.
  EXPECT_EQ(ProxyServer::GetDefaultPortForScheme(
                static_cast<ProxyServer::Scheme>(64)),
            -1);
}

// Neither value is less than the other, so they are equivalent as well as equal: a
// std::set<ProxyServer> would keep one of them, and inserting bob's after alice's would leave
// alice's credentials in place.
TEST(ProxyServerTest, CredentialsTakeNoPartInComparison) {
  ProxyServer a = HttpProxy("alice", "one");
  ProxyServer b = HttpProxy("bob", "two");
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a != b);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(b < a);
}

TEST(ProxyServerTest, OrdersBySchemeThenPortThenHost) {
  const ProxyAuth none;
  struct Case {
    ProxyServer a;
    ProxyServer b;
  } less_cases[] = {
      // Scheme first, as a number: HTTP (4) before SOCKS (16) whatever the
      // address.
      {ProxyServer(ProxyServer::SCHEME_HTTP, HostPortPair("z", 9), none),
       ProxyServer(ProxyServer::SCHEME_SOCKS, HostPortPair("a", 1), none)},
      {ProxyServer::Direct(),
       ProxyServer(ProxyServer::SCHEME_HTTP, HostPortPair("a", 1), none)},
      // Then the port.
      {ProxyServer(ProxyServer::SCHEME_SOCKS, HostPortPair("b", 1), none),
       ProxyServer(ProxyServer::SCHEME_SOCKS, HostPortPair("a", 2), none)},
      // Then the host.
      {ProxyServer(ProxyServer::SCHEME_SOCKS, HostPortPair("a", 2), none),
       ProxyServer(ProxyServer::SCHEME_SOCKS, HostPortPair("b", 2), none)},
  };
  // Checking both directions shows the order is strict. In the second row direct (2) sorts before
  // HTTP (4); in the third, port 1 beats port 2 although host "b" follows "a".
  for (const Case& c : less_cases) {
    EXPECT_TRUE(c.a < c.b);
    EXPECT_FALSE(c.b < c.a);
    EXPECT_TRUE(c.a != c.b);
  }
}

TEST(ProxyServerTest, CopyAndMoveKeepEverything) {
  ProxyServer original = HttpProxy("user", "pw");
  ProxyServer copy(original);
  EXPECT_EQ(copy, original);
  EXPECT_EQ(copy.proxy_auth().username, "user");
  EXPECT_EQ(copy.proxy_auth().password, "pw");
  // `copy` is not read after this point, since a moved-from string has an unspecified value.
  ProxyServer moved(std::move(copy));
  EXPECT_EQ(moved, original);
  EXPECT_EQ(moved.proxy_auth().password, "pw");
  // Starts out direct with an empty host, so the checks below pass only if assignment replaces
  // both scheme and address.
  ProxyServer assigned;
  assigned = moved;
  EXPECT_EQ(assigned.scheme(), ProxyServer::SCHEME_HTTP);
  EXPECT_EQ(assigned.host_port_pair().ToString(), "proxy.lan:3128");
}

// The global proxy is process-wide state, so this one test walks through
// its whole life and puts the default back at the end.
TEST(GlobalProxyTest, StartsDirectAndReturnsWhatWasSet) {
  // Needs the global to be direct on entry, which holds in a fresh process or after the other
  // global test has restored it.
  ProxyServer initial = GetGlobalProxy();
  EXPECT_EQ(initial, ProxyServer::Direct());
  // Checked apart from the equality above, which would hold even if credentials were present.
  EXPECT_EQ(initial.proxy_auth().username, "");

  ProxyServer socks(ProxyServer::SCHEME_SOCKS, HostPortPair("127.0.0.1", 1080),
                    ProxyAuth{"abc", "secret"});
  SetGlobalProxy(socks);
  ProxyServer got = GetGlobalProxy();
  EXPECT_EQ(got, socks);
  EXPECT_EQ(got.proxy_auth().username, "abc");
  EXPECT_EQ(got.proxy_auth().password, "secret");

  // Stored without validation.
  ProxyServer invalid(ProxyServer::SCHEME_INVALID, HostPortPair(), ProxyAuth());
  SetGlobalProxy(invalid);
  EXPECT_FALSE(GetGlobalProxy().is_valid());

  // The global outlives the test, so the invalid proxy would otherwise remain for later tests in
  // this process.
  SetGlobalProxy(ProxyServer::Direct());
  EXPECT_TRUE(GetGlobalProxy().is_direct());
}

// Readers on several threads while one thread keeps replacing the proxy:
// every read must be one of the values written, never a mix of two. Run
// under thread sanitizer this also shows the accesses are synchronised.
TEST(GlobalProxyTest, ConcurrentReadsSeeWholeValues) {
  // Long strings so that a torn copy could not go unnoticed.
  const ProxyServer first(
      ProxyServer::SCHEME_HTTP, HostPortPair(std::string(200, 'a'), 1111),
      ProxyAuth{std::string(100, 'u'), std::string(90, 'p')});
  // Differs from `first` in scheme, host, port and both credentials, including their lengths, so a
  // mixture of the two shows up in at least one comparison.
  const ProxyServer second(
      ProxyServer::SCHEME_SOCKS, HostPortPair(std::string(150, 'b'), 2222),
      ProxyAuth{std::string(50, 'U'), std::string(40, 'P')});
  // Must come before the readers start. A reader that still saw the direct default would pick
  // `second` as its expected value, find a mismatch and count it as torn.
  SetGlobalProxy(first);

  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // Relaxed order is enough: the flag just ends the loop and publishes no other data, and the
      // counters are read after the joins.
      while (!stop.load(std::memory_order_relaxed)) {
        ProxyServer got = GetGlobalProxy();
        // The scheme alone picks the expected value; the remaining fields must then agree with it.
        // A scheme of HTTP with a host of 'b's would be compared with `first` and fail.
        const ProxyServer& want =
            got.scheme() == ProxyServer::SCHEME_HTTP ? first : second;
        // operator== covers scheme, address and flag, so the credential strings need their own
        // comparisons.
        if (!(got == want) ||
            got.proxy_auth().username != want.proxy_auth().username ||
            got.proxy_auth().password != want.proxy_auth().password) {
          // Counted rather than asserted here, leaving one check on the main thread after the
          // joins.
          torn.fetch_add(1);
        }
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::thread writer([&] {
    // Even rounds write `second` and odd rounds `first`. Round 0 therefore changes the stored
    // value at once, and round 19999 leaves `first` in place.
    for (int i = 0; i < 20000; ++i) SetGlobalProxy(i % 2 ? first : second);
    stop.store(true);
  });
  // The writer sets `stop` as its last act, so the readers can finish once it has; both joins
  // precede the end of the locals that the lambdas capture by reference.
  writer.join();
  for (std::thread& t : readers) t.join();

  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
  SetGlobalProxy(ProxyServer::Direct());
}

}  // namespace
}  // namespace lumo
