/*
 * Runs SOCKSConnectJob end to end against real SOCKS servers, a scripted peer and ports with no
 * listener, with a loopback echo server as the destination. Most tests go through RunJob, which
 * builds the job with the factory, waits for the delegate's report and keeps the failure reason;
 * ExpectTunnel adds checks of the socket and of the data crossing it. Tests that must change or
 * destroy the job around Connect() build it themselves. Credentials come from Secret(), which
 * registers them so that TearDown can search the captured log for them.
 */
#include "lumo/net/socks_connect_job.h"

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/socks5_client_socket.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/loop_callback.h"
#include "lumo/net/testing/no_delay.h"
#include "lumo/net/testing/scripted_socks_peer.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/socks_test_servers.h"
#include "lumo/net/testing/test_server_process.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::LoopbackEchoServer;
using testing::RandomToken;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::SocksTestServer;
using testing::TestConnectJobDelegate;
using Peer = testing::ScriptedSocksPeer;

// The seed is the size itself, so a given size yields the same bytes on every run and a failed
// comparison can be repeated.
std::string RandomBytes(size_t n) {
  std::mt19937 random(static_cast<unsigned>(n));
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// Without `auth` the job offers the proxy no password method: the scripted tests below expect the
// greeting 05 01 00 in that case and 05 01 02 when credentials are given.
ProxyServer SocksProxy(uint16_t port, const ProxyAuth& auth = ProxyAuth()) {
  return ProxyServer(ProxyServer::SCHEME_SOCKS, HostPortPair("127.0.0.1", port),
                     auth);
}

// The real servers that check a user name and password.
struct ServerCase {
  const char* name;
  // Takes the user name, the password and a place for an error text; a null result means the
  // server did not start.
  std::unique_ptr<SocksTestServer> (*start)(const std::string&,
                                            const std::string&, std::string*);
  // Writes the reason into its argument, which the tests then use as the skip message.
  bool (*available)(std::string*);
};
const ServerCase kServers[] = {
    {"microsocks", &testing::StartMicrosocks, &testing::MicrosocksAvailable},
    {"dante", &testing::StartDante, &testing::DanteAvailable},
};

// A port on 127.0.0.1 on which nothing listens.
uint16_t ClosedPort() { return testing::FreeLoopbackPort(); }

// The framework builds a new fixture for each test, so echo_.accepted() counts from zero and
// secrets_ starts empty every time.
class SOCKSConnectJobTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test sees an echo server without
  // a port.
  void SetUp() override { ASSERT_TRUE(echo_.Start()); }

  // Runs before the members are destroyed, so log_ still holds what the whole test body logged.
  void TearDown() override {
    // The credentials of every test must stay out of every log line.
    for (const std::string& secret : secrets_) {
      EXPECT_FALSE(log_.Contains(secret)) << secret << "\n" << log_.All();
    }
  }

  // The random part matters: a fixed "user" or "pass" would be found in the harmless "username
  // len:" and "pass len:" of the proxy log line. Returns a copy, since a later push_back may move
  // the stored strings.
  std::string Secret(const std::string& prefix) {
    secrets_.push_back(RandomToken(prefix));
    return secrets_.back();
  }

  // Runs a SOCKS job to `destination` through `proxy` from the factory, and
  // waits for its report; the delegate takes the socket.
  int RunJob(const ProxyServer& proxy, const HostPortPair& destination,
             TestConnectJobDelegate* delegate) {
    // With this set the delegate owns the socket after the report, so the tunnel outlives the job,
    // which dies when this method returns.
    delegate->set_take_socket(true);
    std::unique_ptr<ConnectJob> job =
        ConnectJob::CreateConnectJob(destination, proxy, delegate);
    // Shows that the factory chose the SOCKS job for this proxy's scheme.
    EXPECT_NE(dynamic_cast<SOCKSConnectJob*>(job.get()), nullptr);
    // Before Connect() the state is STATE_NONE, which does not count as established.
    EXPECT_FALSE(job->HasEstablishedConnection());
    // Failures also come through the delegate, so this value says nothing about the outcome.
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    const int result = delegate->WaitForResult();
    // Null either way: on success the delegate has taken the socket, and on failure the job never
    // set one.
    EXPECT_EQ(job->socket(), nullptr);
    // Must be read here, because the job is gone once the method returns.
    last_reason_ = job->proxy_failure_reason();
    return result;
  }

  HostPortPair EchoDestination() const {
    return HostPortPair("127.0.0.1", echo_.port());
  }

  // Connects through `proxy` to the echo server and checks that data
  // crosses the tunnel both ways intact.
  void ExpectTunnel(const ProxyServer& proxy) {
    TestConnectJobDelegate delegate;
    // ASSERT leaves only this helper, not the calling test, so a caller should do nothing after it
    // that relies on the tunnel.
    ASSERT_EQ(RunJob(proxy, EchoDestination(), &delegate), OK) << log_.All();
    EXPECT_EQ(last_reason_, ProxyFailureReason::kNone);
    // The delegate keeps ownership; this pointer is valid as long as `delegate` is.
    StreamSocket* socket = delegate.socket().get();
    // The job hands over the SOCKS socket itself, not the TCP socket underneath it.
    ASSERT_NE(dynamic_cast<SOCKS5ClientSocket*>(socket), nullptr);
    EXPECT_TRUE(socket->IsConnected());
    // The connection to the proxy has Nagle's algorithm off.
    EXPECT_EQ(testing::NoDelayOf(*socket), 1);
    // The peer of the tunnel is the proxy.
    IPEndPoint peer;
    ASSERT_EQ(socket->GetPeerAddress(&peer), OK);
    EXPECT_EQ(peer.port(), proxy.host_port_pair().port());
    // One byte, a small block and 65536 bytes; the last need not arrive in a single read, hence
    // the helpers that go on until the full size is through.
    for (size_t size : {size_t{1}, size_t{1024}, size_t{64 * 1024}}) {
      const std::string data = RandomBytes(size);
      ASSERT_EQ(testing::WriteFully(socket, data), static_cast<int>(size));
      // Compared inside EXPECT_TRUE so that a mismatch prints the size and not two blocks of
      // binary data.
      EXPECT_TRUE(testing::ReadFully(socket, size) == data) << size;
    }
    // The count covers the whole test, so a second ExpectTunnel in the same test would fail here.
    EXPECT_EQ(echo_.accepted(), 1);
    // The log line carries the lengths of the credentials, never their text.
    EXPECT_TRUE(log_.Contains(
        absl::StrCat("proxy_server scheme:16,host:127.0.0.1,port:",
                     proxy.host_port_pair().port(),
                     ",username len:", proxy.proxy_auth().username.size(),
                     ",pass len:", proxy.proxy_auth().password.size())));
  }

  // Declared first and so destroyed last: the echo server and the log capture go away while the
  // task thread still exists.
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
  LoopbackEchoServer echo_;
  std::vector<std::string> secrets_;
  // What the last RunJob's job said about its failure.
  ProxyFailureReason last_reason_ = ProxyFailureReason::kNone;
};

// A macro, so that the skip expands in the test body itself. The do block gives `why` its own
// scope, which lets a test declare another `why` after it.
#define LUMO_REQUIRE_MICROSOCKS()                              \
  do {                                                         \
    std::string why;                                           \
    LUMO_SKIP_UNLESS(testing::MicrosocksAvailable(&why), why); \
  } while (0)

#define LUMO_REQUIRE_DANTE()                              \
  do {                                                    \
    std::string why;                                      \
    LUMO_SKIP_UNLESS(testing::DanteAvailable(&why), why); \
  } while (0)

TEST_F(SOCKSConnectJobTest, MicrosocksWithoutAuthTunnelsToTheDestination) {
  LUMO_REQUIRE_MICROSOCKS();
  std::string error;
  std::unique_ptr<SocksTestServer> server =
      testing::StartMicrosocks("", "", &error);
  ASSERT_NE(server, nullptr) << error;
  ExpectTunnel(SocksProxy(server->port()));
}

TEST_F(SOCKSConnectJobTest, MicrosocksWithUserAndPasswordTunnels) {
  LUMO_REQUIRE_MICROSOCKS();
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  std::string error;
  std::unique_ptr<SocksTestServer> server =
      testing::StartMicrosocks(user, pass, &error);
  ASSERT_NE(server, nullptr) << error;
  ExpectTunnel(SocksProxy(server->port(), {user, pass}));
}

TEST_F(SOCKSConnectJobTest, DanteWithPamCheckedPasswordTunnels) {
  LUMO_REQUIRE_DANTE();
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  std::string error;
  std::unique_ptr<SocksTestServer> server =
      testing::StartDante(user, pass, &error);
  ASSERT_NE(server, nullptr) << error;
  ExpectTunnel(SocksProxy(server->port(), {user, pass}));
}

TEST_F(SOCKSConnectJobTest, GlobalSocksProxyIsUsed) {
  LUMO_REQUIRE_MICROSOCKS();
  std::string error;
  std::unique_ptr<SocksTestServer> server =
      testing::StartMicrosocks("", "", &error);
  ASSERT_NE(server, nullptr) << error;
  // The global value is needed only while the job is created, since the job stores its own copy of
  // the proxy. Putting it back before Connect() proves that, and doing so ahead of the first
  // ASSERT keeps an early exit from leaving the proxy set for later tests.
  SetGlobalProxy(SocksProxy(server->port()));
  TestConnectJobDelegate delegate;
  delegate.set_take_socket(true);
  std::unique_ptr<ConnectJob> job =
      ConnectJob::CreateConnectJobWithGlobalProxy(EchoDestination(), &delegate);
  SetGlobalProxy(ProxyServer::Direct());
  ASSERT_NE(dynamic_cast<SOCKSConnectJob*>(job.get()), nullptr);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  ASSERT_EQ(delegate.WaitForResult(), OK);
  EXPECT_EQ(testing::WriteFully(delegate.socket().get(), "hello"), 5);
  EXPECT_EQ(testing::ReadFully(delegate.socket().get(), 5), "hello");
}

TEST_F(SOCKSConnectJobTest, WrongPasswordFailsWithRealServers) {
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  const std::string wrong = Secret("wrong");
  for (const ServerCase& c : kServers) {
    SCOPED_TRACE(c.name);
    std::string why;
    LUMO_SKIP_UNLESS(c.available(&why), why);
    std::unique_ptr<SocksTestServer> server = c.start(user, pass, &why);
    ASSERT_NE(server, nullptr) << why;
    // A new capture for each server, so that the failure line of the first cannot satisfy the
    // check for the second.
    ScopedLogCapture log;
    TestConnectJobDelegate delegate;
    EXPECT_EQ(RunJob(SocksProxy(server->port(), {user, wrong}),
                     EchoDestination(), &delegate),
              ERR_SOCKS_CONNECTION_FAILED);
    // The same error code also stands for a refused or invalid destination; the reason is what
    // tells these cases apart.
    EXPECT_EQ(last_reason_, ProxyFailureReason::kAuthenticationRefused);
    EXPECT_EQ(delegate.socket(), nullptr);
    // -120 is the value of ERR_SOCKS_CONNECTION_FAILED, logged by DoSOCKSConnectComplete before it
    // returns that same code.
    EXPECT_TRUE(log.Contains(
        "socks connect job, socks client socket return failed:-120"));
    // The proxy gave up at authentication and never opened a connection to the destination.
    EXPECT_EQ(echo_.accepted(), 0);
    for (const std::string& secret : {user, pass, wrong})
      EXPECT_FALSE(log.Contains(secret));
  }
}

// The proxy is reached but cannot reach the destination: the proxy's
// refusal ends the job with a SOCKS failure and no socket.
TEST_F(SOCKSConnectJobTest, UnreachableDestinationFailsCleanly) {
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  const HostPortPair closed("127.0.0.1", ClosedPort());
  for (const ServerCase& c : kServers) {
    SCOPED_TRACE(c.name);
    std::string why;
    LUMO_SKIP_UNLESS(c.available(&why), why);
    std::unique_ptr<SocksTestServer> server = c.start(user, pass, &why);
    ASSERT_NE(server, nullptr) << why;
    TestConnectJobDelegate delegate;
    EXPECT_EQ(
        RunJob(SocksProxy(server->port(), {user, pass}), closed, &delegate),
        ERR_SOCKS_CONNECTION_FAILED)
        << log_.All();
    // This reason, unlike kAuthenticationRefused, shows that the credentials were accepted and the
    // later connect request was turned down.
    EXPECT_EQ(last_reason_, ProxyFailureReason::kDestinationRefused);
    EXPECT_EQ(delegate.socket(), nullptr);
  }
}

// A real proxy resolves the destination text itself: "0177.0.0.1" would be
// 127.0.0.1 to it and 177.0.0.1 to a reader that ignores leading zeros, and
// a text with CR LF is no host at all. Such texts never reach the proxy,
// whose connection is then closed without a request.
TEST_F(SOCKSConnectJobTest, AmbiguousOrInjectedDestinationsNeverReachTheProxy) {
  LUMO_REQUIRE_MICROSOCKS();
  std::string why;
  std::unique_ptr<SocksTestServer> server =
      testing::StartMicrosocks("", "", &why);
  ASSERT_NE(server, nullptr) << why;
  for (const char* host :
       {"0177.0.0.1", "127.1", "127.0.0.1\r\nX: y", ".test"}) {
    TestConnectJobDelegate delegate;
    EXPECT_EQ(RunJob(SocksProxy(server->port()),
                     HostPortPair(host, echo_.port()), &delegate),
              ERR_SOCKS_CONNECTION_FAILED)
        << host;
    EXPECT_EQ(last_reason_, ProxyFailureReason::kInvalidDestination) << host;
  }
  EXPECT_EQ(echo_.accepted(), 0);
  EXPECT_TRUE(
      log_.Contains("socks connect job, proxy failure reason:invalid "
                    "destination"));
}

// The setting reaches the connection to the proxy.
TEST_F(SOCKSConnectJobTest, NoDelayCanBeSwitchedOff) {
  LUMO_REQUIRE_MICROSOCKS();
  std::string why;
  std::unique_ptr<SocksTestServer> server =
      testing::StartMicrosocks("", "", &why);
  ASSERT_NE(server, nullptr) << why;
  TestConnectJobDelegate delegate;
  delegate.set_take_socket(true);
  std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
      EchoDestination(), SocksProxy(server->port()), &delegate);
  // Must come before Connect(): DoTransportConnect copies the setting into the inner job just
  // before starting it.
  job->set_no_delay(false);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  ASSERT_EQ(delegate.WaitForResult(), OK) << log_.All();
  EXPECT_EQ(testing::NoDelayOf(*delegate.socket()), 0);
}

// A proxy host that cannot be resolved at all fails inside Connect().
TEST_F(SOCKSConnectJobTest, ProxyHostFailingAtOnceIsReportedInsideConnect) {
  // The explicit length 3 keeps the NUL and the "b"; built from the bare literal, the string would
  // end at "a".
  for (const std::string& host : {std::string(), std::string("a\0b", 3)}) {
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = ConnectJob::CreateConnectJob(
        EchoDestination(),
        ProxyServer(ProxyServer::SCHEME_SOCKS, HostPortPair(host, 1080),
                    ProxyAuth()),
        &delegate);
    // Used for the Connect() call alone. It dangles once that call returns, so the checks after it
    // ask the delegate.
    ConnectJob* raw = job.get();
    // The delegate destroys the job inside the report, inside Connect().
    delegate.DestroyJobOnReport(std::move(job));
    // The report arrives through the inner job while DoTransportConnect is still on the stack.
    // DoLoop then sees ERR_IO_PENDING and leaves without reading next_state_ of the destroyed job.
    EXPECT_EQ(raw->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.reports(), 1);
    EXPECT_EQ(delegate.result(), ERR_PROXY_CONNECTION_FAILED);
    // Gives a mistaken second report time to arrive before the count is checked again.
    TestConnectJobDelegate::RunFor(absl::Milliseconds(50));
    EXPECT_EQ(delegate.reports(), 1);
  }
  // One line for each of the two hosts.
  EXPECT_EQ(log_.Count(absl::StrCat("socks connect job, connect failed:",
                                    ERR_NAME_NOT_RESOLVED)),
            2);
}

// A proxy name the resolver rejects fails through the loop, with the same
// result; a job destroyed while the lookup runs reports nothing.
TEST_F(SOCKSConnectJobTest, UnresolvableProxyNameIsAProxyFailure) {
  // The "invalid" top-level domain is reserved and never resolves, so the result does not depend
  // on the network the test runs in.
  const ProxyServer proxy(ProxyServer::SCHEME_SOCKS,
                          HostPortPair("no-such-proxy.invalid", 1080),
                          ProxyAuth());
  TestConnectJobDelegate delegate;
  EXPECT_EQ(RunJob(proxy, EchoDestination(), &delegate),
            ERR_PROXY_CONNECTION_FAILED);
  EXPECT_TRUE(log_.Contains(absl::StrCat("socks connect job, connect failed:",
                                         ERR_NAME_NOT_RESOLVED)));

  TestConnectJobDelegate cancelled;
  std::unique_ptr<ConnectJob> job =
      ConnectJob::CreateConnectJob(EchoDestination(), proxy, &cancelled);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  // Still reaching the proxy.
  EXPECT_FALSE(job->HasEstablishedConnection());
  // Destroys the job while the lookup is pending; the wait that follows would expose a late
  // report.
  job.reset();
  TestConnectJobDelegate::RunFor(absl::Milliseconds(100));
  EXPECT_EQ(cancelled.reports(), 0);
}

TEST_F(SOCKSConnectJobTest, RefusedProxyConnectionIsAProxyFailure) {
  TestConnectJobDelegate delegate;
  EXPECT_EQ(RunJob(SocksProxy(ClosedPort()), EchoDestination(), &delegate),
            ERR_PROXY_CONNECTION_FAILED);
  EXPECT_EQ(last_reason_, ProxyFailureReason::kProxyUnreachable);
  // The inner code survives only in the log, because DoTransportConnectComplete turns every inner
  // failure into ERR_PROXY_CONNECTION_FAILED.
  EXPECT_TRUE(log_.Contains(absl::StrCat("socks connect job, connect failed:",
                                         ERR_CONNECTION_REFUSED)));
}

// A refused handshake closes the connection to the proxy (the scripted
// proxy does not close it by itself).
TEST_F(SOCKSConnectJobTest, RefusedCredentialsCloseTheProxyConnection) {
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  Peer peer;
  // The client offers one method, 2 (user name and password), and the proxy picks it. The client
  // then sends version 1 with each credential preceded by a one-byte length, and the status byte 1
  // in the reply refuses them, since only 0 means success.
  ASSERT_TRUE(peer.Start(
      {Peer::Expect(std::string("\x05\x01\x02", 3)),
       Peer::Send(std::string("\x05\x02", 2)),
       Peer::Expect(std::string("\x01") + static_cast<char>(user.size()) +
                    user + static_cast<char>(pass.size()) + pass),
       Peer::Send(std::string("\x01\x01", 2)), Peer::ExpectClose()}));
  TestConnectJobDelegate delegate;
  EXPECT_EQ(RunJob(SocksProxy(peer.port(), {user, pass}), EchoDestination(),
                   &delegate),
            ERR_SOCKS_CONNECTION_FAILED);
  // The peer notices the close some time after the job's report, so the loop runs for up to 500 *
  // 10 ms = 5 seconds.
  for (int i = 0; i < 500 && !peer.script_done(); ++i)
    io_.RunFor(absl::Milliseconds(10));
  EXPECT_TRUE(peer.saw_close());
  // An empty text means that the bytes the job sent matched the script.
  EXPECT_EQ(peer.failure(), "");
}

// A proxy that accepts the connection and never answers: the handshake
// limit, armed when the proxy connection is up, ends the job.
TEST_F(SOCKSConnectJobTest, SilentProxyHitsTheHandshakeLimit) {
  EXPECT_EQ(SOCKSConnectJob::HandshakeTimeout(), absl::Seconds(30));
  Peer peer;
  ASSERT_TRUE(peer.Start({Peer::Expect(std::string("\x05\x01\x00", 3))}));
  TestConnectJobDelegate delegate;
  // Built directly because set_handshake_timeout belongs to SOCKSConnectJob and not to the
  // ConnectJob pointer the factory returns.
  auto job = std::make_unique<SOCKSConnectJob>(
      EchoDestination(), SocksProxy(peer.port()), &delegate);
  job->set_handshake_timeout(absl::Milliseconds(600));
  EXPECT_FALSE(job->HasEstablishedConnection());
  const absl::Time start = absl::Now();
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  // Waits until the greeting has reached the peer, which proves that the TCP connection is up and
  // the handshake is running.
  for (int i = 0; i < 500 && !peer.script_done(); ++i)
    io_.RunFor(absl::Milliseconds(5));
  ASSERT_TRUE(peer.script_done());
  EXPECT_TRUE(job->HasEstablishedConnection());
  EXPECT_EQ(delegate.reports(), 0);
  EXPECT_EQ(delegate.WaitForResult(), ERR_TIMED_OUT);
  EXPECT_EQ(job->proxy_failure_reason(), ProxyFailureReason::kTimedOut);
  // The limit starts after `start`, when the proxy is reached, so at least 600 ms should pass; 10
  // ms are allowed for timer and clock rounding.
  EXPECT_GE(delegate.report_time() - start, absl::Milliseconds(590));
  EXPECT_EQ(job->socket(), nullptr);
  EXPECT_TRUE(log_.Contains("connect job timeout"));
  EXPECT_TRUE(
      log_.Contains(absl::StrCat("connect job failed:", ERR_TIMED_OUT)));
  // Nothing more comes from the job, even kept alive.
  TestConnectJobDelegate::RunFor(absl::Milliseconds(400));
  // The job is still alive here, so this also covers a late completion, which OnIOComplete drops
  // once the job is finished.
  EXPECT_EQ(delegate.reports(), 1);
}

}  // namespace
}  // namespace lumo
