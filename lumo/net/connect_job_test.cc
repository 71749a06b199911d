#include "lumo/net/connect_job.h"

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/http_proxy_connect_job.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/socks_connect_job.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/transport_connect_job.h"
#include "lumo/task/testing/task_test_util.h"

#if !defined(_WIN32)
#include "lumo/net/testing/isolated_network.h"
#endif

namespace lumo {
namespace {

using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::TestConnectJobDelegate;
using testing::TestListener;

// Exposes the limit controls that the proxy jobs use.
class ResettableJob : public TransportConnectJob {
 public:
  using ConnectJob::ResetTimer;
  using TransportConnectJob::TransportConnectJob;
};

// Port 0 asks the system for a free port, which the tests read back from the listener.
IPEndPoint Loopback4(uint16_t port) {
  return IPEndPoint(IPAddress::IPv4Localhost(), port);
}

// A port on 127.0.0.1 on which nothing listens.
uint16_t ClosedPort() {
  // The listener exists only to obtain a port number. It goes out of scope on return, after which
  // a connect to that port is refused.
  TestListener listener;
  EXPECT_EQ(listener.Listen(Loopback4(0)), OK);
  return listener.port();
}

// `log_` is declared after `io_`, so the capture is destroyed before the loop.
class ConnectJobTest : public ::testing::Test {
 protected:
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
};

// Takes three settings that use no proxy from creation to a live connection. The expected log
// lines also show what ProxyServer keeps: SCHEME_INVALID loses its address and credentials, so
// both lengths are 0, while scheme 8 keeps them, so "abc" logs as 3 and "secret" as 6.
TEST_F(ConnectJobTest, NonProxySchemesConnectDirectly) {
  TestListener listener;
  ASSERT_EQ(listener.Listen(Loopback4(0)), OK);
  const std::string port = absl::StrCat(listener.port());
  struct Case {
    ProxyServer proxy;
    const char* log_line;
  } cases[] = {
      {ProxyServer::Direct(),
       "proxy_server scheme:2,host:,port:0,username len:0,pass len:0"},
      {ProxyServer(ProxyServer::SCHEME_INVALID, HostPortPair("p.lan", 3128),
                   ProxyAuth{"abc", "secret"}),
       "proxy_server scheme:1,host:,port:0,username len:0,pass len:0"},
      // A value outside the enumeration keeps its proxy, which is not used.
      {ProxyServer(static_cast<ProxyServer::Scheme>(8),
                   HostPortPair("p.lan", 3128), ProxyAuth{"abc", "secret"}),
       "proxy_server scheme:8,host:p.lan,port:3128,username len:3,pass len:6"},
  };
  // Counted per finished case and compared with the listener's total at the end: three cases must
  // give exactly three accepted connections.
  int connections = 0;
  for (const Case& c : cases) {
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
        HostPortPair("127.0.0.1", listener.port()), c.proxy, &delegate);
    ASSERT_NE(job, nullptr);
    EXPECT_NE(dynamic_cast<TransportConnectJob*>(job.get()), nullptr);
    EXPECT_TRUE(log_.Contains(c.log_line)) << c.log_line << "\n" << log_.All();
    // Returned unstarted.
    EXPECT_EQ(delegate.reports(), 0);
    EXPECT_EQ(job->socket(), nullptr);

    // Even a direct loopback connect returns pending, so the result has to be read from the
    // delegate.
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), OK);
    EXPECT_EQ(delegate.reported_job(), job.get());
    ASSERT_NE(job->socket(), nullptr);
    std::unique_ptr<StreamSocket> socket = job->PassSocket();
    ASSERT_NE(socket, nullptr);
    // PassSocket() moves the pointer out. The accessor and a second PassSocket() therefore both
    // give null, while the socket taken out stays connected without the job.
    EXPECT_EQ(job->socket(), nullptr);
    EXPECT_EQ(job->PassSocket(), nullptr);
    EXPECT_TRUE(socket->IsConnected());
    IPEndPoint peer;
    ASSERT_EQ(socket->GetPeerAddress(&peer), OK);
    // The peer being the listener itself shows that the connection went straight to the endpoint
    // and not to p.lan:3128.
    EXPECT_EQ(peer, listener.endpoint());
    ++connections;
  }
  // A client's connect can complete before the listener has accepted it, so the loop runs on
  // before the totals are compared.
  TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
  EXPECT_EQ(listener.accepted(), connections);
  EXPECT_FALSE(log_.Contains("secret"));
  EXPECT_FALSE(log_.Contains("abc"));
}

// Each proxy scheme gets its own job, unstarted; only the lengths of the
// credentials are logged.
TEST_F(ConnectJobTest, ProxySchemesGetTheirJobs) {
  for (ProxyServer::Scheme scheme :
       {ProxyServer::SCHEME_SOCKS, ProxyServer::SCHEME_HTTP}) {
    // A new capture for each scheme keeps the second pass from matching a line that the first one
    // logged.
    ScopedLogCapture log;
    // The port does not matter here: Connect() is not called, so nothing is sent to it.
    const ProxyServer proxy(scheme, HostPortPair("127.0.0.1", ClosedPort()),
                            ProxyAuth{"abc", "secret"});
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
        HostPortPair("127.0.0.1", 443), proxy, &delegate);
    ASSERT_NE(job, nullptr);
    if (scheme == ProxyServer::SCHEME_SOCKS) {
      EXPECT_NE(dynamic_cast<SOCKSConnectJob*>(job.get()), nullptr);
    } else {
      EXPECT_NE(dynamic_cast<HttpProxyConnectJob*>(job.get()), nullptr);
    }
    EXPECT_FALSE(job->HasEstablishedConnection());
    EXPECT_EQ(delegate.reports(), 0);
    EXPECT_TRUE(log.Contains(absl::StrCat(
        "proxy_server scheme:", static_cast<int>(scheme), ",host:127.0.0.1,")));
    EXPECT_TRUE(log.Contains("username len:3,pass len:6"));
    EXPECT_FALSE(log.Contains("secret"));
  }
}

// Changes the global proxy between two creations. The types are checked only after the second
// change, so the first job must still be a SOCKS job although the setting is direct by then.
TEST_F(ConnectJobTest, GlobalProxyIsCopiedWhenTheJobIsCreated) {
  TestConnectJobDelegate delegate;
  SetGlobalProxy(ProxyServer(ProxyServer::SCHEME_SOCKS,
                             HostPortPair("127.0.0.1", 1080), ProxyAuth()));
  std::unique_ptr<ConnectJob> socks_job =
      ConnectJob::CreateConnectJobWithGlobalProxy(HostPortPair("127.0.0.1", 80),
                                                  &delegate);
  // This also leaves a direct setting behind, so later tests in the same process do not inherit
  // the SOCKS proxy.
  SetGlobalProxy(ProxyServer::Direct());
  std::unique_ptr<ConnectJob> direct_job =
      ConnectJob::CreateConnectJobWithGlobalProxy(HostPortPair("127.0.0.1", 80),
                                                  &delegate);
  EXPECT_NE(dynamic_cast<SOCKSConnectJob*>(socks_job.get()), nullptr);
  EXPECT_NE(dynamic_cast<TransportConnectJob*>(direct_job.get()), nullptr);
  // SCHEME_SOCKS logs as 16 and SCHEME_DIRECT as 2. One line of each shows that both creations
  // read the setting in force at that moment.
  EXPECT_EQ(log_.Count("proxy_server scheme:16,host:127.0.0.1,port:1080"), 1);
  EXPECT_EQ(log_.Count("proxy_server scheme:2,host:,port:0"), 1);
}

// An empty host name fails without waiting for a lookup. Connect() still returns ERR_IO_PENDING,
// not the error, so a caller that looked only at the return value would miss that the job is
// already finished.
TEST_F(ConnectJobTest, FailedResolutionIsReportedBeforeConnectReturns) {
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
      HostPortPair("", 80), ProxyServer::Direct(), &delegate);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  // No loop has run since: the report came from inside Connect().
  EXPECT_EQ(delegate.reports(), 1);
  EXPECT_EQ(delegate.result(), ERR_NAME_NOT_RESOLVED);
  EXPECT_EQ(job->socket(), nullptr);
  EXPECT_TRUE(log_.Contains("host resolve failed, host:"));
  // -105 is the value of ERR_NAME_NOT_RESOLVED, the result checked above.
  EXPECT_TRUE(log_.Contains("connect job failed:-105"));
  // The limit was stopped by the report.
  TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
  EXPECT_EQ(delegate.reports(), 1);
}

TEST_F(ConnectJobTest, DelegateMayDestroyTheJobInsideConnect) {
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
      HostPortPair("", 80), ProxyServer::Direct(), &delegate);
  // Ownership moves to the delegate on the next line, so a plain pointer is needed to call
  // Connect(). It dangles once the report has run and must not be used after that call.
  ConnectJob* raw = job.get();
  delegate.DestroyJobOnReport(std::move(job));
  // The job is gone when Connect() returns; it must not touch itself after
  // the report (the address sanitizer build checks this).
  EXPECT_EQ(raw->Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate.reports(), 1);
  EXPECT_EQ(delegate.result(), ERR_NAME_NOT_RESOLVED);
  TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
  EXPECT_EQ(delegate.reports(), 1);
}

// The counterpart of the test above for a report that comes from the loop, when Connect() has long
// returned.
TEST_F(ConnectJobTest, DelegateMayDestroyTheJobAfterAnAsynchronousReport) {
  TestListener listener;
  ASSERT_EQ(listener.Listen(Loopback4(0)), OK);
  TestConnectJobDelegate delegate;
  // The socket must be taken during the report, because the job that holds it is destroyed there
  // and would close it.
  delegate.set_take_socket(true);
  std::unique_ptr<ConnectJob> job =
      ConnectJob::CreateConnectJob(HostPortPair("127.0.0.1", listener.port()),
                                   ProxyServer::Direct(), &delegate);
  ConnectJob* raw = job.get();
  delegate.DestroyJobOnReport(std::move(job));
  EXPECT_EQ(raw->Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate.WaitForResult(), OK);
  ASSERT_NE(delegate.socket(), nullptr);
  EXPECT_TRUE(delegate.socket()->IsConnected());
}

TEST_F(ConnectJobTest, RefusedConnectionIsReportedLater) {
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job =
      ConnectJob::CreateConnectJob(HostPortPair("127.0.0.1", ClosedPort()),
                                   ProxyServer::Direct(), &delegate);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  // In contrast to the empty host name, the refusal needs a turn of the loop, so nothing has been
  // reported yet.
  EXPECT_EQ(delegate.reports(), 0);
  EXPECT_EQ(delegate.WaitForResult(), ERR_CONNECTION_REFUSED);
  EXPECT_EQ(job->socket(), nullptr);
  // One failure gives two lines, both with -102 (ERR_CONNECTION_REFUSED): one for the transport
  // attempt and one from NotifyDelegateOfCompletion().
  EXPECT_TRUE(log_.Contains("transport connect failed:-102"));
  EXPECT_TRUE(log_.Contains("connect job failed:-102"));
}

// A delegate that keeps its job after a successful report must not hear
// from the limit again, and the job's socket must survive it.
TEST_F(ConnectJobTest, KeptJobIsNotReportedAgainByItsLimit) {
  TestListener listener;
  ASSERT_EQ(listener.Listen(Loopback4(0)), OK);
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job =
      ConnectJob::CreateConnectJob(HostPortPair("127.0.0.1", listener.port()),
                                   ProxyServer::Direct(), &delegate);
  job->SetConnectTimeout(200);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate.WaitForResult(), OK);
  TestConnectJobDelegate::RunFor(absl::Milliseconds(600));
  EXPECT_EQ(delegate.reports(), 1);
  ASSERT_NE(job->socket(), nullptr);
  EXPECT_TRUE(job->socket()->IsConnected());
  EXPECT_FALSE(log_.Contains("connect job timeout"));
}

// Linux only from here: the tests below run in private network namespaces.
#if !defined(_WIN32)

using testing::IsolatedNetworkConfig;

// The time limit needs a connection attempt that hangs. Inside an isolated
// network an nftables rule drops the SYNs to one loopback port, so the
// attempt stays pending until the rule goes.
constexpr uint16_t kBlackHolePort = 47011;

// The rule matches packets with SYN set and ACK clear, which is the opening packet of a TCP
// handshake. It drops them without an answer, so the attempt hangs; a reset would end it at once
// as a refused connection.
IsolatedNetworkConfig BlackHoleNetwork() {
  IsolatedNetworkConfig config;
  config.nft_ruleset = testing::OutputFilterRuleset(
      absl::StrCat("    ip daddr 127.0.0.1 tcp dport ", kBlackHolePort,
                   " tcp flags & (syn | ack) == syn drop\n"));
  return config;
}

// Built directly because CreateConnectJob() returns a plain ConnectJob, through which the tests
// could not call ResetTimer().
std::unique_ptr<ResettableJob> BlackHoleJob(TestConnectJobDelegate* delegate) {
  return std::make_unique<ResettableJob>(
      HostPortPair("127.0.0.1", kBlackHolePort), delegate);
}

// Has two phases: first the limit ends a hanging attempt, then the network is opened so that the
// same attempt succeeds too late.
TEST(ConnectJobLimitTest, LimitEndsTheJobAndLateCompletionsAreIgnored) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestListener listener;
    // The listener is up from the start. Its zero count in the first phase then shows that the
    // packets were dropped, and it can accept as soon as the rule is gone.
    ASSERT_EQ(listener.Listen(Loopback4(kBlackHolePort)), OK);
    TestConnectJobDelegate delegate;
    std::unique_ptr<ResettableJob> job = BlackHoleJob(&delegate);
    job->SetConnectTimeout(300);
    const absl::Time start = absl::Now();
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), ERR_TIMED_OUT);
    // The 10 ms below the limit of 300 ms leave room for timer and clock rounding.
    EXPECT_GE(delegate.report_time() - start, absl::Milliseconds(290));
    EXPECT_EQ(job->socket(), nullptr);
    EXPECT_TRUE(log.Contains("connect job timeout"));
    EXPECT_TRUE(log.Contains("connect job failed:-7"));
    EXPECT_EQ(listener.accepted(), 0);

    // Let the SYNs through: the still pending attempt now connects on its
    // next retransmission, after the job has reported.
    ASSERT_EQ(testing::RunTool("nft", {"flush", "ruleset"}), 0);
    // Waits for at most 100 rounds of 50 ms, or 5 s, and stops at the first accept. TCP normally
    // repeats an unanswered SYN after about one second and then at growing intervals, so a retry
    // falls within that time.
    for (int i = 0; i < 100 && listener.accepted() == 0; ++i) {
      TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
    }
    EXPECT_EQ(listener.accepted(), 1);
    // The listener's accept does not prove that the client side has heard of it, so the loop gets
    // time to deliver that completion before the checks that it changed nothing.
    TestConnectJobDelegate::RunFor(absl::Milliseconds(100));
    EXPECT_EQ(delegate.reports(), 1);
    EXPECT_EQ(job->socket(), nullptr);
    EXPECT_FALSE(log.HasMessageStartingWith("transport connect complete, "));
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(BlackHoleNetwork(), body));
}

// A connect that the system refuses at once (no route at all inside the
// isolated network, so nothing is sent) is reported from inside Connect().
TEST(ConnectJobIsolatedTest, ImmediateConnectFailureIsReportedInsideConnect) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
        HostPortPair("192.0.2.1", 80), ProxyServer::Direct(), &delegate);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.reports(), 1);
    // Which error the system gives is left open: any negative value except ERR_IO_PENDING passes,
    // and the log line must carry the same number.
    EXPECT_LT(delegate.result(), 0);
    EXPECT_NE(delegate.result(), ERR_IO_PENDING);
    EXPECT_EQ(job->socket(), nullptr);
    EXPECT_TRUE(log.Contains(
        absl::StrCat("transport connect failed:", delegate.result())));
    TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
    EXPECT_EQ(delegate.reports(), 1);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork({}, body));
}

// A name the resolver rejects is looked up on a resolver thread, so its
// failure arrives after Connect() has returned; the delegate may destroy
// the job in that report as in any other.
TEST(ConnectJobIsolatedTest, RejectedNameIsReportedAfterConnectReturns) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  IsolatedNetworkConfig config;
  // The hosts entries name only localhost, so the name looked up below has no match there.
  config.hosts = "127.0.0.1 localhost\n";
  const auto body = [] {
    ScopedTaskThread io(EventPumpType::kIO);
    ScopedLogCapture log;
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job =
        ConnectJob::CreateConnectJob(HostPortPair("no-such-host.lumo.test", 80),
                                     ProxyServer::Direct(), &delegate);
    ConnectJob* raw = job.get();
    delegate.DestroyJobOnReport(std::move(job));
    EXPECT_EQ(raw->Connect(), ERR_IO_PENDING);
    // Zero reports at this point is the difference from the empty host name, whose failure is
    // already counted when Connect() returns.
    EXPECT_EQ(delegate.reports(), 0);
    EXPECT_EQ(delegate.WaitForResult(), ERR_NAME_NOT_RESOLVED);
    EXPECT_TRUE(
        log.Contains("host resolve failed, host:no-such-host.lumo.test"));
    EXPECT_TRUE(log.Contains("connect job failed:-105"));
    TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
    EXPECT_EQ(delegate.reports(), 1);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(config, body));
}

TEST(ConnectJobLimitTest, ZeroLimitStartsNoTimer) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    ScopedTaskThread io(EventPumpType::kIO);
    TestConnectJobDelegate delegate;
    // Declared after the delegate and so destroyed before it. The job is still pending at the end
    // of the body, and its delegate pointer must stay valid until it is gone.
    std::unique_ptr<ResettableJob> job = BlackHoleJob(&delegate);
    job->SetConnectTimeout(0);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    // 700 ms is more than twice the 300 ms limit that ends the same kind of attempt in the tests
    // around this one.
    TestConnectJobDelegate::RunFor(absl::Milliseconds(700));
    EXPECT_EQ(delegate.reports(), 0);
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(BlackHoleNetwork(), body));
}

TEST(ConnectJobLimitTest, SetConnectTimeoutAfterConnectLeavesTheRunningLimit) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    ScopedTaskThread io(EventPumpType::kIO);
    TestConnectJobDelegate delegate;
    std::unique_ptr<ResettableJob> job = BlackHoleJob(&delegate);
    job->SetConnectTimeout(300);
    const absl::Time start = absl::Now();
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    // Changes only the stored value; the timer already started with 300 ms keeps running.
    job->SetConnectTimeout(60000);
    // The wait of 20 s is shorter than the new 60 s, so the test fails if the later value takes
    // over the running limit.
    EXPECT_EQ(delegate.WaitForResult(absl::Seconds(20)), ERR_TIMED_OUT);
    EXPECT_GE(delegate.report_time() - start, absl::Milliseconds(290));
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(BlackHoleNetwork(), body));
}

TEST(ConnectJobLimitTest, ResetTimerRestartsOrSwitchesOffTheLimit) {
  LUMO_SKIP_UNLESS(testing::CanIsolateNetwork(), "needs root");
  const auto body = [] {
    ScopedTaskThread io(EventPumpType::kIO);
    {
      // Zero switches the limit off for good.
      TestConnectJobDelegate delegate;
      std::unique_ptr<ResettableJob> job = BlackHoleJob(&delegate);
      job->SetConnectTimeout(200);
      EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
      job->ResetTimer(absl::ZeroDuration());
      TestConnectJobDelegate::RunFor(absl::Milliseconds(700));
      EXPECT_EQ(delegate.reports(), 0);
    }
    {
      // A new value counts from the moment of the reset, replacing the
      // shorter limit that Connect() started.
      TestConnectJobDelegate delegate;
      std::unique_ptr<ResettableJob> job = BlackHoleJob(&delegate);
      job->SetConnectTimeout(100);
      EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
      TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
      const absl::Time reset = absl::Now();
      job->ResetTimer(absl::Milliseconds(500));
      EXPECT_EQ(delegate.WaitForResult(absl::Seconds(20)), ERR_TIMED_OUT);
      EXPECT_GE(delegate.report_time() - reset, absl::Milliseconds(490));
    }
  };
  EXPECT_TRUE(testing::RunInIsolatedNetwork(BlackHoleNetwork(), body));
}

#endif  // !defined(_WIN32)

}  // namespace
}  // namespace lumo
