#include "lumo/net/host_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/testing/address_literals.h"
#include "lumo/net/testing/isolated_network.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/slow_dns_server.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/task/testing/task_test_util.h"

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

ResolveHostCallback Record(Outcome* outcome) {
  return [outcome](bool success, const std::vector<IPEndPoint>& a) {
    ++outcome->calls;
    outcome->success = success;
    outcome->addresses = a;
  };
}

// Runs the calling thread's loop until `outcome` has a call, or 30 s.
void WaitForCall(testing::ScopedTaskThread& thread, const Outcome& outcome) {
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  while (outcome.calls == 0 && absl::Now() < deadline) {
    thread.RunFor(absl::Milliseconds(5));
  }
}

TEST(ResolveHostAsyncTest, InvalidHostsAndLiteralsAnswerAtOnce) {
  struct Case {
    std::string host;
    bool success;
  } cases[] = {
      {"", false},
      {std::string("127.0.0.1\0.evil", 15), false},
      {"127.0.0.1", true},
      {"::1", true},
      {"::ffff:127.0.0.9", true},
  };
  // No task runner is needed: nothing is posted.
  for (const Case& c : cases) {
    Outcome outcome;
    EXPECT_EQ(ResolveHostAsync(HostPortPair(c.host, 443), Record(&outcome)),
              nullptr);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.success, c.success);
    if (c.success) {
      EXPECT_EQ(outcome.addresses,
                std::vector<IPEndPoint>{Endpoint(c.host.c_str(), 443)});
    } else {
      EXPECT_TRUE(outcome.addresses.empty());
    }
  }
}

// A name from the hosts file is answered in place when the hosts file is
// the first source; any other name waits for a resolver thread. Either way
// the answer is the blocking call's.
TEST(ResolveHostAsyncTest, HostsFileNamesAnswerInPlaceOthersLater) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  struct Case {
    const char* nsswitch;
    const char* host;
    bool in_place;
  } cases[] = {
      {"hosts: files dns\n", "multi.lumo.test", true},
      {"hosts: files dns\n", "MULTI.Lumo.TEST", true},
      {"hosts: files dns\n", "alias.lumo.test", true},
      {"hosts: files dns\n", "no-such-host.lumo.test", false},
      {"# files first\nhosts:\tdns files\n", "multi.lumo.test", false},
      // The system resolver skips a line whose address does not parse, so
      // its names are asked of DNS.
      {"hosts: files dns\n", "malformed.lumo.test", false},
      {"hosts: files dns\n", "octal.lumo.test", false},
      {"hosts: files dns\n", "scoped.lumo.test", false},
  };
  for (const Case& c : cases) {
    testing::IsolatedNetworkConfig config;
    config.hosts =
        "127.0.0.1 localhost\n"
        "::1 multi.lumo.test\n"
        "127.0.0.1 multi.lumo.test\n"
        "127.0.0.2 multi.lumo.test alias.lumo.test # comment\n"
        "# 127.0.0.3 commented.lumo.test\n"
        "127.0.0.300 malformed.lumo.test\n"
        "0177.0.0.1 octal.lumo.test\n"
        "fe80::1%lo scoped.lumo.test\n";
    config.nsswitch_conf = c.nsswitch;
    const auto body = [&c] {
      testing::ScopedTaskThread thread;
      Outcome blocking;
      Resolve(HostPortPair(c.host, 8080), &blocking);
      Outcome outcome;
      std::unique_ptr<HostResolveRequest> request =
          ResolveHostAsync(HostPortPair(c.host, 8080), Record(&outcome));
      EXPECT_EQ(request == nullptr, c.in_place);
      EXPECT_EQ(outcome.calls, c.in_place ? 1 : 0);
      WaitForCall(thread, outcome);
      EXPECT_EQ(outcome.calls, 1);
      EXPECT_EQ(outcome.success, blocking.success);
      EXPECT_EQ(outcome.addresses, blocking.addresses);
      thread.RunFor(absl::Milliseconds(20));
      EXPECT_EQ(outcome.calls, 1);
    };
    EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body))
        << c.host << " with " << c.nsswitch;
  }
}

// A network whose every name but localhost is asked of a SlowDnsServer.
testing::IsolatedNetworkConfig SlowDnsNetwork() {
  testing::IsolatedNetworkConfig config;
  config.hosts = "127.0.0.1 localhost\n";
  config.resolv_conf = testing::SlowDnsServer::ResolvConf();
  config.nsswitch_conf = "hosts: files dns\n";
  return config;
}

// Several slow lookups at once, cancelled in each way a caller can: none of
// their callbacks runs after its request is gone.
TEST(ResolveHostAsyncTest, CancelledLookupsNeverAnswer) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const testing::IsolatedNetworkConfig config = SlowDnsNetwork();
  const auto body = [] {
    testing::SlowDnsServer dns(absl::Milliseconds(300), "127.0.0.7");
    ASSERT_TRUE(dns.ok());
    testing::ScopedTaskThread thread;
    const HostPortPair slow("slow.lumo.test", 80);

    // Destroyed before the answer.
    Outcome cancelled;
    std::unique_ptr<HostResolveRequest> request =
        ResolveHostAsync(slow, Record(&cancelled));
    ASSERT_NE(request, nullptr);

    // Destroyed inside its own callback.
    Outcome answered;
    std::unique_ptr<HostResolveRequest> self_destroying;
    self_destroying = ResolveHostAsync(
        slow, [&](bool success, const std::vector<IPEndPoint>& a) {
          self_destroying.reset();
          ++answered.calls;
          answered.success = success;
          answered.addresses = a;
        });

    // Started on a thread whose loop ends before the answer: the reply has
    // nowhere to go and is dropped with its callback.
    Outcome orphaned;
    std::unique_ptr<HostResolveRequest> orphan;
    {
      RunLoopThread other("resolver-origin", EventPumpType::kDefault);
      ASSERT_TRUE(other.Start());
      // Stop() runs this before the loop's end.
      other.GetTaskRunner()->PostTask(FROM_HERE, [&] {
        orphan = ResolveHostAsync(slow, Record(&orphaned));
      });
      other.Stop();
    }
    ASSERT_NE(orphan, nullptr);

    thread.RunFor(absl::Milliseconds(50));
    request.reset();
    WaitForCall(thread, answered);
    thread.RunFor(absl::Milliseconds(400));
    EXPECT_EQ(cancelled.calls, 0);
    EXPECT_EQ(orphaned.calls, 0);
    EXPECT_EQ(answered.calls, 1);
    EXPECT_TRUE(answered.success);
    EXPECT_EQ(answered.addresses,
              std::vector<IPEndPoint>{Endpoint("127.0.0.7", 80)});
    EXPECT_EQ(self_destroying, nullptr);
    EXPECT_GE(dns.queries(), 3);
    // Every reply has arrived or been dropped by now: nothing else touches
    // the request.
    orphan.reset();
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

// Every lookup reads the whole hosts file, so in a very large one even a
// listed name costs milliseconds: it goes to a resolver thread instead.
TEST(ResolveHostAsyncTest, LargeHostsFileNamesGoToTheResolverThreads) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  testing::IsolatedNetworkConfig config;
  config.hosts = "127.0.0.1 localhost\n";
  for (int i = 0; i < 150000; ++i) {
    config.hosts += "127.0.1.1 block" + std::to_string(i) + ".lumo.test\n";
  }
  config.hosts += "127.0.0.9 last.lumo.test\n";
  config.nsswitch_conf = "hosts: files dns\n";
  const auto body = [] {
    testing::ScopedTaskThread thread;
    Outcome outcome;
    std::unique_ptr<HostResolveRequest> request =
        ResolveHostAsync(HostPortPair("last.lumo.test", 80), Record(&outcome));
    EXPECT_NE(request, nullptr);
    WaitForCall(thread, outcome);
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.addresses,
              std::vector<IPEndPoint>{Endpoint("127.0.0.9", 80)});
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

// A cancelled lookup that has not started yet never reaches the system
// resolver, so it holds no resolver thread: a new lookup queued behind a
// dozen of them waits only for the threads' current lookups, not for theirs.
TEST(ResolveHostAsyncTest, CancelledLookupsHoldNoResolverThread) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const testing::IsolatedNetworkConfig config = SlowDnsNetwork();
  const auto body = [] {
    constexpr absl::Duration kDelay = absl::Seconds(1);
    testing::SlowDnsServer dns(kDelay, "127.0.0.7");
    ASSERT_TRUE(dns.ok());
    testing::ScopedTaskThread thread;
    const HostPortPair slow("slow.lumo.test", 80);
    const std::vector<IPEndPoint> want{Endpoint("127.0.0.7", 80)};
    const absl::Time start = absl::Now();
    // One lookup for each of the four resolver threads, so that every
    // lookup after them waits in the queue.
    std::vector<Outcome> busy(4);
    std::vector<std::unique_ptr<HostResolveRequest>> busy_requests;
    for (Outcome& outcome : busy) {
      busy_requests.push_back(ResolveHostAsync(slow, Record(&outcome)));
      ASSERT_NE(busy_requests.back(), nullptr);
    }
    std::vector<Outcome> cancelled(12);
    for (Outcome& outcome : cancelled) {
      std::unique_ptr<HostResolveRequest> request =
          ResolveHostAsync(slow, Record(&outcome));
      ASSERT_NE(request, nullptr);
    }
    Outcome outcome;
    std::unique_ptr<HostResolveRequest> request =
        ResolveHostAsync(slow, Record(&outcome));
    ASSERT_NE(request, nullptr);
    WaitForCall(thread, outcome);
    const absl::Duration waited = absl::Now() - start;
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.addresses, want);
    for (const Outcome& b : busy) {
      WaitForCall(thread, b);
      EXPECT_EQ(b.calls, 1);
      EXPECT_EQ(b.addresses, want);
    }
    // One answer time for the busy lookups, one for this one. Had the twelve
    // cancelled ones run, three more would have passed in between.
    EXPECT_LT(waited, 3.5 * kDelay);
    EXPECT_GE(waited, 2 * kDelay);
    thread.RunFor(absl::Milliseconds(20));
    for (const Outcome& c : cancelled) EXPECT_EQ(c.calls, 0);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

}  // namespace
}  // namespace lumo
