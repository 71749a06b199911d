#include "lumo/net/transport_connect_job.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/host_resolver.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/packet_stream_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/testing/address_literals.h"
#include "lumo/net/testing/big_endian_framing.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/isolated_network.h"
#include "lumo/net/testing/no_delay.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/slow_dns_server.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::Endpoint;
using testing::IsolatedNetworkConfig;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::TestConnectJobDelegate;
using testing::TestListener;
using testing::Texts;

TEST(TransportConnectJobTest, MakeAddressListStartWithIPv4) {
  struct Case {
    std::vector<const char*> list;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"1.0.0.1", "::a"}, {"1.0.0.1:1", "[::a]:1"}},
      {{"::a", "::b"}, {"[::a]:1", "[::b]:1"}},
      {{"::a", "1.0.0.1"}, {"1.0.0.1:1", "[::a]:1"}},
      {{"::a", "::b", "1.0.0.1", "::c", "1.0.0.2"},
       {"1.0.0.1:1", "[::c]:1", "1.0.0.2:1", "[::a]:1", "[::b]:1"}},
  };
  for (const Case& c : cases) {
    std::vector<IPEndPoint> list;
    for (const char* a : c.list) list.push_back(Endpoint(a, 1));
    TransportConnectJob::MakeAddressListStartWithIPv4(&list);
    EXPECT_EQ(Texts(list), c.want);
  }
}

TEST(TransportConnectJobTest, LimitAndHop) {
  EXPECT_EQ(TransportConnectJob::ConnectionTimeout(), absl::Seconds(240));
  TestConnectJobDelegate delegate;
  TransportConnectJob job(HostPortPair("127.0.0.1", 1), &delegate);
  EXPECT_FALSE(job.HasEstablishedConnection());
}

// A single-family list never starts the second attempt.
TEST(TransportConnectJobTest, SingleFamilyConnectsWithoutFallback) {
  for (const char* host : {"127.0.0.1", "::1"}) {
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestListener listener;
    ASSERT_EQ(listener.Listen(Endpoint(host, 0)), OK) << host;
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job =
        TransportConnectJob::CreateTransportConnectJob(
            HostPortPair(host, listener.port()), &delegate);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), OK) << host;
    ASSERT_NE(job->socket(), nullptr);
    IPEndPoint peer;
    ASSERT_EQ(job->socket()->GetPeerAddress(&peer), OK);
    EXPECT_EQ(peer, listener.endpoint());
    EXPECT_FALSE(job->HasEstablishedConnection());

    const std::string endpoint = listener.endpoint().ToString();
    EXPECT_TRUE(log.Contains("after host resolve, endpoint:" + endpoint));
    EXPECT_TRUE(log.Contains("is need try ipv6 connect with ipv4 fallback:0"));
    EXPECT_TRUE(log.Contains("transport connect complete, result:0"));
    EXPECT_TRUE(log.Contains(
        "transport connect complete, peer_addr:" + endpoint + ", local_addr:"));
    TestConnectJobDelegate::RunFor(absl::Milliseconds(400));
    EXPECT_FALSE(log.Contains("ipv6 fallback"));
    EXPECT_EQ(delegate.reports(), 1);
    EXPECT_EQ(listener.accepted(), 1);
  }
}

// The socket a job hands out has Nagle's algorithm off, so a small write
// never waits for the peer's delayed acknowledgement, unless the caller
// switched that off before Connect().
TEST(TransportConnectJobTest, TheConnectedSocketHasNoDelayUnlessSwitchedOff) {
  ScopedTaskThread io(EventPumpType::kIO);
  for (const char* host : {"127.0.0.1", "::1"}) {
    TestListener listener;
    ASSERT_EQ(listener.Listen(Endpoint(host, 0)), OK) << host;
    for (bool no_delay : {true, false}) {
      TestConnectJobDelegate delegate;
      std::unique_ptr<ConnectJob> job =
          TransportConnectJob::CreateTransportConnectJob(
              HostPortPair(host, listener.port()), &delegate);
      EXPECT_TRUE(job->no_delay());
      job->set_no_delay(no_delay);
      EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
      ASSERT_EQ(delegate.WaitForResult(), OK) << host;
      ASSERT_NE(job->socket(), nullptr);
      EXPECT_EQ(testing::NoDelayOf(*job->socket()), no_delay ? 1 : 0)
          << host << " " << no_delay;
      EXPECT_EQ(job->proxy_failure_reason(), ProxyFailureReason::kNone);
    }
  }
}

// Number forms that resolvers read as octal, hex or packed numbers would
// make one text name two addresses (the TLS check reads "010" as 10, the
// system resolver as 8): they are refused before any lookup. Every form
// here names 127.0.0.1 to a lenient reader, so without the check the job
// would connect.
TEST(TransportConnectJobTest, AmbiguousNumberFormsAreRefusedBeforeAnyLookup) {
  ScopedTaskThread io(EventPumpType::kIO);
  ScopedLogCapture log;
  TestListener listener;
  ASSERT_EQ(listener.Listen(Endpoint("127.0.0.1", 0)), OK);
  for (const char* host :
       {"127.0.0.01", "127.1", "0x7f.0.0.1", "0x7f000001", "2130706433"}) {
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job =
        TransportConnectJob::CreateTransportConnectJob(
            HostPortPair(host, listener.port()), &delegate);
    ConnectJob* raw = job.get();
    delegate.DestroyJobOnReport(std::move(job));
    // Refused at once, inside Connect().
    EXPECT_EQ(raw->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.reports(), 1) << host;
    EXPECT_EQ(delegate.result(), ERR_NAME_NOT_RESOLVED) << host;
    EXPECT_TRUE(log.Contains(absl::StrCat("host resolve failed, host:", host)));
  }
  TestConnectJobDelegate::RunFor(absl::Milliseconds(100));
  EXPECT_EQ(listener.accepted(), 0);
  // A refused text is logged with its control bytes escaped.
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job =
      TransportConnectJob::CreateTransportConnectJob(
          HostPortPair("a.example\r\nforged line", 1), &delegate);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate.WaitForResult(), ERR_NAME_NOT_RESOLVED);
  EXPECT_TRUE(
      log.Contains("host resolve failed, host:a.example\\x0d\\x0aforged"));
}

// Enters the job at the step after resolution.
class ResolvedJob : public TransportConnectJob {
 public:
  using TransportConnectJob::OnResolveHostComplete;
  using TransportConnectJob::TransportConnectJob;
};

TEST(TransportConnectJobTest, EmptyResolutionIsNameNotResolved) {
  ScopedTaskThread io(EventPumpType::kIO);
  ScopedLogCapture log;
  TestConnectJobDelegate delegate;
  ResolvedJob job(HostPortPair("empty.lumo.test", 80), &delegate);
  job.OnResolveHostComplete(true, {});
  EXPECT_EQ(delegate.reports(), 1);
  EXPECT_EQ(delegate.result(), ERR_NAME_NOT_RESOLVED);
  EXPECT_EQ(job.socket(), nullptr);
  EXPECT_TRUE(log.Contains("host resolve failed, host:empty.lumo.test"));
}

// The race of the two attempts, in an isolated network whose hosts file
// gives dual.lumo.test the addresses ::1 and 127.0.0.1 (the resolver sorts
// ::1 first). nftables rules make attempts hang (SYN dropped) or fail
// (answered with a reset); with the local ports narrowed to two, the first
// connection to an address gets port 40000 and a second, concurrent one to
// the same address gets 40001, so a rule can tell the two attempts apart.
constexpr uint16_t kPort = 47021;
constexpr char kDualHost[] = "dual.lumo.test";

IsolatedNetworkConfig DualStackNetwork(const std::string& rules) {
  IsolatedNetworkConfig config;
  config.hosts = absl::StrCat("127.0.0.1 localhost\n::1 ", kDualHost,
                              "\n127.0.0.1 ", kDualHost, "\n");
  config.local_port_range = "40000 40001";
  config.nft_ruleset = testing::OutputFilterRuleset(rules);
  return config;
}

// An nftables match for the SYNs to `address` (ip or ip6) on kPort, from
// local port `source_port` when it is not 0.
std::string Syn(const char* family, const char* address, int source_port) {
  std::string rule =
      absl::StrCat("    ", family, " daddr ", address, " tcp dport ", kPort);
  if (source_port != 0) absl::StrAppend(&rule, " tcp sport ", source_port);
  absl::StrAppend(&rule, " tcp flags & (syn | ack) == syn");
  return rule;
}

// Checks that the resolver orders the test name as the race needs.
void ExpectIPv6First() {
  std::vector<IPEndPoint> resolved;
  ResolveHost(HostPortPair(kDualHost, kPort),
              [&](bool, const std::vector<IPEndPoint>& a) { resolved = a; });
  ASSERT_EQ(Texts(resolved),
            (std::vector<std::string>{absl::StrCat("[::1]:", kPort),
                                      absl::StrCat("127.0.0.1:", kPort)}));
}

std::unique_ptr<ConnectJob> DualJob(TestConnectJobDelegate* delegate) {
  return TransportConnectJob::CreateTransportConnectJob(
      HostPortPair(kDualHost, kPort), delegate);
}

TEST(TransportConnectJobRaceTest, IPv4WinsWhenIPv6Hangs) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const std::string rules = Syn("ip6", "::1", 0) + " drop\n";
  const auto body = [] {
    ExpectIPv6First();
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    // Both families listen; only the SYNs to ::1 are dropped.
    TestListener listener6, listener4;
    ASSERT_EQ(listener6.Listen(Endpoint("::1", kPort)), OK);
    ASSERT_EQ(listener4.Listen(Endpoint("127.0.0.1", kPort)), OK);

    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = DualJob(&delegate);
    const absl::Time start = absl::Now();
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), OK);
    EXPECT_GE(delegate.report_time() - start, absl::Milliseconds(290));

    ASSERT_NE(job->socket(), nullptr);
    IPEndPoint peer;
    ASSERT_EQ(job->socket()->GetPeerAddress(&peer), OK);
    EXPECT_EQ(peer, Endpoint("127.0.0.1", kPort));
    // The fallback's socket gets TCP_NODELAY like the main attempt's.
    EXPECT_EQ(testing::NoDelayOf(*job->socket()), 1);
    EXPECT_TRUE(log.Contains("is need try ipv6 connect with ipv4 fallback:1"));
    EXPECT_EQ(log.CountExact("ipv6 fallback transport connect"), 1);
    EXPECT_TRUE(
        log.Contains("ipv6 fallback transport connect complete, "
                     "result:0"));
    EXPECT_TRUE(log.Contains(absl::StrCat(
        "fallback transport connect complete, peer_addr:127.0.0.1:", kPort)));
    EXPECT_FALSE(log.HasMessageStartingWith("transport connect complete, "));

    // The abandoned IPv6 attempt never reaches its listener, and the job
    // stays reported once.
    TestConnectJobDelegate::RunFor(absl::Milliseconds(1500));
    EXPECT_EQ(listener4.accepted(), 1);
    EXPECT_EQ(listener6.accepted(), 0);
    EXPECT_EQ(delegate.reports(), 1);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(DualStackNetwork(rules), body));
}

TEST(TransportConnectJobRaceTest, IPv6WinsBeforeTheFallbackStarts) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    ExpectIPv6First();
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestListener listener6, listener4;
    ASSERT_EQ(listener6.Listen(Endpoint("::1", kPort)), OK);
    ASSERT_EQ(listener4.Listen(Endpoint("127.0.0.1", kPort)), OK);

    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = DualJob(&delegate);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), OK);
    ASSERT_NE(job->socket(), nullptr);
    IPEndPoint peer;
    ASSERT_EQ(job->socket()->GetPeerAddress(&peer), OK);
    EXPECT_EQ(peer, Endpoint("::1", kPort));
    EXPECT_TRUE(log.Contains("is need try ipv6 connect with ipv4 fallback:1"));

    // Well past the fallback delay, with the job kept: the fallback timer
    // was stopped, no second socket was made.
    TestConnectJobDelegate::RunFor(absl::Milliseconds(800));
    EXPECT_FALSE(log.Contains("ipv6 fallback"));
    EXPECT_EQ(listener6.accepted(), 1);
    EXPECT_EQ(listener4.accepted(), 0);
    EXPECT_EQ(delegate.reports(), 1);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(DualStackNetwork(""), body));
}

// A mixed list that starts with IPv4 needs no fallback.
TEST(TransportConnectJobRaceTest, IPv4FirstListHasNoFallback) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  IsolatedNetworkConfig config = DualStackNetwork("");
  // Sorting rules that rank IPv4 above the IPv6 loopback.
  config.gai_conf =
      "precedence ::ffff:0:0/96 100\n"
      "precedence ::1/128 50\n"
      "precedence ::/0 40\n";
  const auto body = [] {
    std::vector<IPEndPoint> resolved;
    ResolveHost(HostPortPair(kDualHost, kPort),
                [&](bool, const std::vector<IPEndPoint>& a) { resolved = a; });
    ASSERT_EQ(Texts(resolved),
              (std::vector<std::string>{absl::StrCat("127.0.0.1:", kPort),
                                        absl::StrCat("[::1]:", kPort)}));
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestListener listener4;
    ASSERT_EQ(listener4.Listen(Endpoint("127.0.0.1", kPort)), OK);
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = DualJob(&delegate);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), OK);
    EXPECT_TRUE(log.Contains("is need try ipv6 connect with ipv4 fallback:0"));
    TestConnectJobDelegate::RunFor(absl::Milliseconds(500));
    EXPECT_FALSE(log.Contains("ipv6 fallback"));
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

// The main attempt hangs on ::1 (port 40000); the fallback is refused on
// 127.0.0.1 (nothing listens) and then on ::1 (its port 40001 gets a reset),
// so it fails first and its failure decides the job.
TEST(TransportConnectJobRaceTest, FallbackFailureDecidesWhileMainPends) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const std::string rules = Syn("ip6", "::1", 40000) + " drop\n" +
                            Syn("ip6", "::1", 40001) +
                            " reject with tcp reset\n";
  const auto body = [] {
    ExpectIPv6First();
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = DualJob(&delegate);
    const absl::Time start = absl::Now();
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), ERR_CONNECTION_REFUSED);
    EXPECT_GE(delegate.report_time() - start, absl::Milliseconds(290));
    EXPECT_EQ(job->socket(), nullptr);
    EXPECT_TRUE(
        log.Contains("ipv6 fallback transport connect complete, "
                     "result:-102"));
    EXPECT_TRUE(
        log.Contains("ipv6 fallback transport connect failed, "
                     "result:-102"));
    // The main attempt never finished; it was dropped with the report.
    EXPECT_FALSE(log.HasMessageStartingWith("transport connect complete, "));
    TestConnectJobDelegate::RunFor(absl::Milliseconds(300));
    EXPECT_EQ(delegate.reports(), 1);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(DualStackNetwork(rules), body));
}

// The main attempt is refused on ::1 and moves on to 127.0.0.1 (port 40000),
// where its SYN is dropped; the fallback's SYN to 127.0.0.1 (port 40001) is
// dropped too. Once the fallback runs, the rules change so that the main
// attempt's next retransmission is reset: the main failure decides the job
// and the pending fallback is dropped.
TEST(TransportConnectJobRaceTest, MainFailureAfterFallbackStartedDecides) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const std::string rules = Syn("ip", "127.0.0.1", 0) + " drop\n";
  const auto body = [] {
    ExpectIPv6First();
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = DualJob(&delegate);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(absl::Milliseconds(500)),
              TestConnectJobDelegate::kNoReport);
    ASSERT_EQ(log.CountExact("ipv6 fallback transport connect"), 1);

    const std::string switched = absl::StrCat(
        "flush chain inet lumo out\n", "add rule inet lumo out ",
        Syn("ip", "127.0.0.1", 40000), " reject with tcp reset\n",
        "add rule inet lumo out ", Syn("ip", "127.0.0.1", 40001), " drop\n");
    ASSERT_EQ(testing::RunTool("nft", {"-f", "-"}, switched), 0);

    EXPECT_EQ(delegate.WaitForResult(), ERR_CONNECTION_REFUSED);
    EXPECT_EQ(job->socket(), nullptr);
    EXPECT_TRUE(log.Contains("transport connect complete, result:-102"));
    EXPECT_TRUE(log.Contains("transport connect failed:-102"));
    EXPECT_FALSE(log.Contains("ipv6 fallback transport connect complete"));
    TestConnectJobDelegate::RunFor(absl::Milliseconds(300));
    EXPECT_EQ(delegate.reports(), 1);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(DualStackNetwork(rules), body));
}

// Lookups that wait for a slow DNS server, in an isolated network whose
// resolver asks a SlowDnsServer for every name outside its hosts file.
constexpr char kSlowHost[] = "slow.lumo.test";
constexpr uint16_t kSlowPort = 47031;

IsolatedNetworkConfig SlowDnsNetwork() {
  IsolatedNetworkConfig config;
  config.hosts = "127.0.0.1 localhost\n";
  config.resolv_conf = testing::SlowDnsServer::ResolvConf();
  config.nsswitch_conf = "hosts: files dns\n";
  return config;
}

// Echoes 16-byte packets between two ends of a loopback connection on the
// calling IO thread, as fast as they go, and records the longest time
// between two round trips.
class PacketEcho {
 public:
  // Connects the two ends; false on failure. The loop must then run.
  bool Start() {
    if (server_.Listen(Endpoint("127.0.0.1", 0), 4) != OK) return false;
    IPEndPoint local;
    if (server_.GetLocalAddress(&local) != OK) return false;
    connect_job_ = TransportConnectJob::CreateTransportConnectJob(
        HostPortPair("127.0.0.1", local.port()), &connect_delegate_);
    if (connect_job_->Connect() != ERR_IO_PENDING) return false;
    std::unique_ptr<StreamSocket> accepted;
    int rv = server_.Accept(&accepted, [](int) {});
    if (connect_delegate_.WaitForResult() != OK) return false;
    if (rv == ERR_IO_PENDING) {
      TestConnectJobDelegate::RunFor(absl::Milliseconds(100));
    } else if (rv != OK) {
      return false;
    }
    if (accepted == nullptr) return false;
    Setup(&client_, connect_job_->PassSocket(), [this](PacketStreamSocket* s) {
      const absl::Time now = absl::Now();
      if (last_ != absl::InfinitePast()) {
        max_gap_ = std::max(max_gap_, now - last_);
      }
      last_ = now;
      ++round_trips_;
      Send(s);
    });
    Setup(&server_end_, std::move(accepted),
          [this](PacketStreamSocket* s) { Send(s); });
    Send(&client_);
    return true;
  }

  // Forgets the gaps seen so far.
  void ResetGap() {
    max_gap_ = absl::ZeroDuration();
    last_ = absl::InfinitePast();
  }
  absl::Duration max_gap() const { return max_gap_; }
  int round_trips() const { return round_trips_; }

 private:
  static constexpr int kLen = 16;

  void Setup(PacketStreamSocket* socket, std::unique_ptr<StreamSocket> stream,
             std::function<void(PacketStreamSocket*)> on_packet) {
    socket->AdoptConnectedStreamSocket(std::move(stream));
    socket->SetPacketInfo(testing::kBigEndianHeadLen, &testing::BigEndianLength,
                          64);
    socket->SetOnCloseCallback([](PacketStreamSocket*) {});
    socket->SetOnReceivePacketCallback(
        [on_packet](PacketStreamSocket* s, absl::Span<const unsigned char>) {
          on_packet(s);
        });
  }

  static void Send(PacketStreamSocket* socket) {
    auto buf = std::make_shared<IOBufferWithSize>(kLen);
    std::memset(buf->data(), 0, kLen);
    buf->data()[3] = kLen;
    socket->Write(buf, kLen, [](int) {});
  }

  TCPServerSocket server_;
  TestConnectJobDelegate connect_delegate_;
  std::unique_ptr<ConnectJob> connect_job_;
  PacketStreamSocket client_;
  PacketStreamSocket server_end_;
  absl::Time last_ = absl::InfinitePast();
  absl::Duration max_gap_ = absl::ZeroDuration();
  int round_trips_ = 0;
};

TEST(TransportConnectJobSlowDnsTest, SlowLookupLeavesTheIOThreadRunning) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    testing::SlowDnsServer dns(absl::Seconds(2), "127.0.0.1");
    ASSERT_TRUE(dns.ok());
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestListener listener;
    ASSERT_EQ(listener.Listen(Endpoint("127.0.0.1", kSlowPort)), OK);
    PacketEcho echo;
    ASSERT_TRUE(echo.Start());
    io.RunFor(absl::Milliseconds(50));
    ASSERT_GT(echo.round_trips(), 0);

    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job =
        TransportConnectJob::CreateTransportConnectJob(
            HostPortPair(kSlowHost, kSlowPort), &delegate);
    echo.ResetGap();
    const int trips_before = echo.round_trips();
    const absl::Time start = absl::Now();
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_LT(absl::Now() - start, absl::Milliseconds(500));
    EXPECT_EQ(delegate.reports(), 0);
    EXPECT_EQ(delegate.WaitForResult(), OK);
    const absl::Duration waited = absl::Now() - start;
    EXPECT_GE(waited, absl::Milliseconds(1900));
    EXPECT_GE(dns.queries(), 1);
    ASSERT_NE(job->socket(), nullptr);
    EXPECT_TRUE(log.Contains(
        absl::StrCat("after host resolve, endpoint:127.0.0.1:", kSlowPort)));

    // The echo kept going all the while. A blocked loop would show a gap of
    // the whole 2 s; the bound leaves room for a loaded machine.
    EXPECT_GT(echo.round_trips() - trips_before, 100);
    EXPECT_LT(echo.max_gap(), absl::Milliseconds(250));
    std::printf(
        "lookup took %s; %d echo round trips meanwhile, longest gap %s\n",
        absl::FormatDuration(waited).c_str(), echo.round_trips() - trips_before,
        absl::FormatDuration(echo.max_gap()).c_str());
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(SlowDnsNetwork(), body));
}

TEST(TransportConnectJobSlowDnsTest,
     JobDestroyedOrTimedOutMidLookupIsCancelled) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    testing::SlowDnsServer dns(absl::Milliseconds(400), "127.0.0.1");
    ASSERT_TRUE(dns.ok());
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestListener listener;
    ASSERT_EQ(listener.Listen(Endpoint("127.0.0.1", kSlowPort)), OK);

    // Destroyed while the lookup waits: the late answer reaches nobody (the
    // address sanitizer build checks that nothing of the job is touched).
    TestConnectJobDelegate destroyed_delegate;
    std::unique_ptr<ConnectJob> destroyed =
        TransportConnectJob::CreateTransportConnectJob(
            HostPortPair(kSlowHost, kSlowPort), &destroyed_delegate);
    EXPECT_EQ(destroyed->Connect(), ERR_IO_PENDING);
    io.RunFor(absl::Milliseconds(100));
    destroyed.reset();

    // Ended by its limit while the lookup waits: one report, and the answer
    // arriving afterwards neither reports again nor connects.
    TestConnectJobDelegate timed_out_delegate;
    std::unique_ptr<ConnectJob> timed_out =
        TransportConnectJob::CreateTransportConnectJob(
            HostPortPair(kSlowHost, kSlowPort), &timed_out_delegate);
    timed_out->SetConnectTimeout(100);
    EXPECT_EQ(timed_out->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(timed_out_delegate.WaitForResult(), ERR_TIMED_OUT);

    io.RunFor(absl::Milliseconds(900));
    EXPECT_GE(dns.queries(), 2);
    EXPECT_EQ(destroyed_delegate.reports(), 0);
    EXPECT_EQ(timed_out_delegate.reports(), 1);
    EXPECT_EQ(timed_out->socket(), nullptr);
    EXPECT_EQ(listener.accepted(), 0);
    EXPECT_FALSE(log.Contains("after host resolve"));
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(SlowDnsNetwork(), body));
}

}  // namespace
}  // namespace lumo
