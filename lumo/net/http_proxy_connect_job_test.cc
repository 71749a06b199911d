// The HTTP proxy connect job against a scripted loopback proxy: the one
// start-over with NTLM, the tunnel window, the factories.

#include "lumo/net/http_proxy_connect_job.h"

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/http_proxy_test_util.h"
#include "lumo/net/testing/scripted_http_proxy.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ReadExactly;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::ScriptedHttpProxy;
using testing::TestConnectJobDelegate;
using testing::TestListener;
using testing::WriteAll;
using Step = ScriptedHttpProxy::Step;

// These four build the steps of a proxy script. A script is a list of connections in the order
// they are accepted, each a list of steps; only Send carries data.
Step Read() { return {Step::kReadRequest, ""}; }
Step Send(std::string data) { return {Step::kSend, std::move(data)}; }
Step Hang() { return {Step::kHang, ""}; }
Step Echo() { return {Step::kEcho, ""}; }

ProxyServer HttpProxy(uint16_t port, const ProxyAuth& auth = {}) {
  return ProxyServer(ProxyServer::SCHEME_HTTP, HostPortPair("127.0.0.1", port),
                     auth);
}

// A port on 127.0.0.1 on which nothing listens.
uint16_t ClosedPort() {
  // Port 0 lets the system pick a free port. The listener is gone when the function returns, so a
  // connection to the returned number finds nobody there.
  TestListener listener;
  EXPECT_EQ(listener.Listen(IPEndPoint(IPAddress::IPv4Localhost(), 0)), OK);
  return listener.port();
}

// Jobs are locals of the tests, so they are destroyed before delegate_, which they point to, and
// before the task thread.
class HttpProxyConnectJobTest : public ::testing::Test {
 protected:
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
  TestConnectJobDelegate delegate_;
};

// The jobs are only created, never connected, so the host "h" is not looked up and the delegate
// must stay without a report.
TEST_F(HttpProxyConnectJobTest, TheFactoriesMakeItForHttpProxies) {
  std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
      HostPortPair("h", 1), HttpProxy(3128, {"abc", "secret"}), &delegate_);
  EXPECT_NE(dynamic_cast<HttpProxyConnectJob*>(job.get()), nullptr);
  // Credentials appear in the log as lengths only: "abc" gives 3 and "secret" gives 6.
  EXPECT_TRUE(log_.Contains(
      "proxy_server scheme:4,host:127.0.0.1,port:3128,username len:3,pass "
      "len:6"));
  EXPECT_FALSE(log_.Contains("secret"));

  // The global proxy is shared by the whole process. It is put back before the next check, so that
  // later tests do not inherit this one.
  const ProxyServer saved = GetGlobalProxy();
  SetGlobalProxy(HttpProxy(3128));
  job = ConnectJob::CreateConnectJobWithGlobalProxy(HostPortPair("h", 1),
                                                    &delegate_);
  SetGlobalProxy(saved);
  EXPECT_NE(dynamic_cast<HttpProxyConnectJob*>(job.get()), nullptr);
  EXPECT_EQ(delegate_.reports(), 0);
}

TEST_F(HttpProxyConnectJobTest, A200OnTheFirstConnectIsTheTunnel) {
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(proxy.Start({{Read(), Send("HTTP/1.1 200 OK\r\n\r\n"), Echo()}}));
  // The delegate takes the socket over from the job, which lets the test use the tunnel directly
  // below.
  delegate_.set_take_socket(true);
  HttpProxyConnectJob job(HostPortPair("dest", 9), HttpProxy(proxy.port()),
                          &delegate_);
  EXPECT_FALSE(job.HasEstablishedConnection());
  EXPECT_EQ(job.Connect(), ERR_IO_PENDING);
  ASSERT_EQ(delegate_.WaitForResult(), OK);
  EXPECT_TRUE(job.HasEstablishedConnection());
  ASSERT_NE(delegate_.socket(), nullptr);
  EXPECT_NE(dynamic_cast<HttpProxyClientSocket*>(delegate_.socket().get()),
            nullptr);
  // The proxy's last step echoes, so four bytes coming back show that the socket carries plain
  // data once the 200 has been read.
  ASSERT_EQ(WriteAll(delegate_.socket().get(), "ping"), OK);
  std::string echoed;
  ASSERT_EQ(ReadExactly(delegate_.socket().get(), 4, &echoed), OK);
  EXPECT_EQ(echoed, "ping");
  EXPECT_EQ(proxy.accepted(), 1);
}

// 407 closes the first connection; the job opens a second one and runs
// NTLM there (the real GSSAPI client makes the negotiate token), once.
TEST_F(HttpProxyConnectJobTest, AuthDemandStartsOverOnceWithNtlm) {
  struct Case {
    const char* second_reply;
    int want;
  } cases[] = {
      // A proxy that remembers the client opens the tunnel at once.
      {"HTTP/1.1 200 OK\r\n\r\n", OK},
      // Demanding authentication again ends the job: no third connection.
      {"HTTP/1.1 407 Again\r\nConnection: close\r\n\r\n",
       ERR_SOCKS_CONNECTION_FAILED},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    // The script has a third connection that would answer 200. A job that wrongly started over
    // twice would find it and end with OK, so both the result and the count of accepted
    // connections would give it away.
    ScriptedHttpProxy proxy;
    ASSERT_TRUE(proxy.Start(
        {{Read(), Send("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n"
                       "Proxy-Authenticate: Basic realm=\"x\"\r\n\r\n")},
         {Read(), Send(c.second_reply), Hang()},
         {Read(), Send("HTTP/1.1 200 OK\r\n\r\n"), Hang()}}));
    // Each case has its own delegate, as a report left from the first case would end the second
    // wait at once.
    TestConnectJobDelegate delegate;
    HttpProxyConnectJob job(HostPortPair("dest", 9),
                            HttpProxy(proxy.port(), {"alice", "pw"}),
                            &delegate);
    EXPECT_EQ(job.Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), c.want) << log.All();
    // Holds in both cases, since it tells that the proxy was reached and not that the tunnel
    // opened.
    EXPECT_TRUE(job.HasEstablishedConnection());
    EXPECT_EQ(proxy.accepted(), 2);
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("Proxy-Authorization: Basic "),
              std::string::npos);
    // Basic credentials are never sent a second time.
    EXPECT_EQ(requests[1].find("Basic"), std::string::npos);
    // Only the first 12 base64 characters, which stand for the first 9 bytes of the token, are
    // compared; what follows may vary.
    EXPECT_NE(requests[1].find("Proxy-Authorization: NTLM TlRMTVNTUAAB"),
              std::string::npos)
        << requests[1];
    EXPECT_EQ(log.Count("restart with ntlm auth"), 1);
  }
}

// During the NTLM try the job still counts as connected to the proxy, and
// that exchange has a window of its own.
TEST_F(HttpProxyConnectJobTest, TheStartOverKeepsTheJobConnectedAndTimed) {
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(proxy.Start(
      {{Read(), Send("HTTP/1.1 407 Auth\r\nProxy-Authenticate: NTLM\r\n\r\n")},
       {Read(), Hang()}}));
  HttpProxyConnectJob job(HostPortPair("dest", 9),
                          HttpProxy(proxy.port(), {"alice", "pw"}), &delegate_);
  // Long enough for the 407 and the second request to pass on loopback, short enough to wait out
  // below.
  job.set_tunnel_timeout(absl::Seconds(1));
  EXPECT_EQ(job.Connect(), ERR_IO_PENDING);
  // Waits for the second request for at most 200 rounds of 5 ms, about one second, and stops as
  // soon as it is there. The checks after it need the NTLM exchange to be under way but not yet
  // timed out.
  for (int i = 0; i < 200 && proxy.requests().size() < 2; ++i) {
    TestConnectJobDelegate::RunFor(absl::Milliseconds(5));
  }
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(delegate_.reports(), 0);
  EXPECT_TRUE(job.HasEstablishedConnection());
  EXPECT_EQ(delegate_.WaitForResult(), ERR_TIMED_OUT);
  EXPECT_TRUE(job.HasEstablishedConnection());
  EXPECT_EQ(proxy.accepted(), 2);
}

// Only a demand for authentication causes a start-over. The second scripted connection is there to
// be left unused: a job that tried again would raise accepted() to 2.
TEST_F(HttpProxyConnectJobTest, A403FailsWithoutStartingOver) {
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(proxy.Start(
      {{Read(), Send("HTTP/1.1 403 Forbidden\r\n\r\n")}, {Read(), Hang()}}));
  HttpProxyConnectJob job(HostPortPair("dest", 9), HttpProxy(proxy.port()),
                          &delegate_);
  EXPECT_EQ(job.Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate_.WaitForResult(), ERR_TUNNEL_CONNECTION_FAILED);
  EXPECT_EQ(proxy.accepted(), 1);
  EXPECT_TRUE(log_.Contains("http proxy connect job failed:-111"));
  EXPECT_EQ(job.socket(), nullptr);
}

TEST_F(HttpProxyConnectJobTest, AnUnreachableProxyIsAProxyConnectionFailure) {
  HttpProxyConnectJob job(HostPortPair("dest", 9), HttpProxy(ClosedPort()),
                          &delegate_);
  EXPECT_EQ(job.Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate_.WaitForResult(), ERR_PROXY_CONNECTION_FAILED);
  // Only the start of the message is compared, because the rest depends on how the connection
  // failed.
  EXPECT_TRUE(
      log_.HasMessageStartingWith("http proxy connect job, connect failed:"));
  EXPECT_FALSE(job.HasEstablishedConnection());
}

// The failure is reported while Connect() is still running, and the delegate destroys the job
// inside that report. Connect() must then return ERR_IO_PENDING without touching the job's members
// again.
TEST_F(HttpProxyConnectJobTest, AnUnresolvableProxyFailsInsideConnect) {
  const ProxyServer proxy(ProxyServer::SCHEME_HTTP, HostPortPair("", 3128),
                          ProxyAuth());
  auto job = std::make_unique<HttpProxyConnectJob>(HostPortPair("d", 9), proxy,
                                                   &delegate_);
  // The delegate owns the job from the next line on, so this pointer is good for the one call to
  // Connect() and dangles afterwards.
  HttpProxyConnectJob* raw = job.get();
  delegate_.DestroyJobOnReport(std::move(job));
  EXPECT_EQ(raw->Connect(), ERR_IO_PENDING);
  // Checked without any wait, since the report has to arrive before Connect() returns.
  EXPECT_EQ(delegate_.reports(), 1);
  EXPECT_EQ(delegate_.result(), ERR_PROXY_CONNECTION_FAILED);
}

// A proxy that accepts TCP and never answers: the tunnel window ends the
// job (made short here; 30 s by default).
TEST_F(HttpProxyConnectJobTest, ASilentProxyTimesOutInTheTunnelWindow) {
  EXPECT_EQ(HttpProxyConnectJob::kTunnelTimeout, absl::Seconds(30));
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(proxy.Start({{Hang()}}));
  HttpProxyConnectJob job(HostPortPair("dest", 9), HttpProxy(proxy.port()),
                          &delegate_);
  job.set_tunnel_timeout(absl::Milliseconds(300));
  const absl::Time start = absl::Now();
  EXPECT_EQ(job.Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate_.WaitForResult(), ERR_TIMED_OUT);
  // The bound is 10 ms below the 300 ms window, so that a small difference between the clock and
  // the timer does not fail the test.
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(290));
  EXPECT_TRUE(log_.Contains("connect job timeout"));
  EXPECT_EQ(job.socket(), nullptr);
  // No second report later, and the connection to the proxy is closed
  // without waiting for the job's destruction.
  TestConnectJobDelegate::RunFor(absl::Milliseconds(200));
  EXPECT_EQ(delegate_.reports(), 1);
  EXPECT_EQ(proxy.finished(), 1);
  // The script never reads a request, so the CONNECT shows up among the unexpected bytes. It
  // proves that the job had sent its request and was waiting for the reply when the window closed.
  EXPECT_NE(proxy.unexpected_bytes().find("CONNECT dest:9 HTTP/1.1"),
            std::string::npos);
}

// The job is built directly, with a scheme it does not handle. The error comes back from Connect()
// itself, and a result returned that way must not be reported to the delegate as well.
TEST_F(HttpProxyConnectJobTest, ANonHttpSchemeNeverReportsSuccess) {
  const ProxyServer socks(ProxyServer::SCHEME_SOCKS,
                          HostPortPair("127.0.0.1", 1080), ProxyAuth());
  HttpProxyConnectJob job(HostPortPair("dest", 9), socks, &delegate_);
  const int rv = job.Connect();
  EXPECT_NE(rv, OK);
  EXPECT_NE(rv, ERR_IO_PENDING);
  EXPECT_EQ(job.socket(), nullptr);
  EXPECT_EQ(delegate_.reports(), 0);
}

}  // namespace
}  // namespace lumo
