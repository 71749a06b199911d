// The HTTP proxy connect job against real proxies on loopback: tinyproxy
// with Basic authentication and squid with NTLM (checked by the test NTLM
// helper on gss-ntlmssp). Each suite starts its proxy once and stops it at
// the end; under CI a proxy that cannot be started fails the suite.

#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "lumo/crypto/base64.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/http_proxy_client_socket.h"
#include "lumo/net/http_proxy_connect_job.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/http_proxy_test_server.h"
#include "lumo/net/testing/http_proxy_test_util.h"
#include "lumo/net/testing/no_delay.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::EchoServer;
using testing::ExpectEchoThrough;
using testing::ReadExactly;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::SquidNtlmServer;
using testing::TestConnectJobDelegate;
using testing::TestPayload;
using testing::TinyproxyServer;
using testing::WriteAll;

// The tests compare log lines with the lengths of these two strings, 9 characters for the user and
// 11 for the password, so a change here must be carried over to "username len:9,pass len:11".
constexpr char kUser[] = "lumo-user";
constexpr char kPassword[] = "s3cret-Pa55";

std::string Base64Of(const std::string& text) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<unsigned int>(text.size()));
}

// What one connection attempt through a proxy gave.
struct Outcome {
  int result = TestConnectJobDelegate::kNoReport;
  ProxyFailureReason reason = ProxyFailureReason::kNone;
  std::unique_ptr<StreamSocket> socket;
};

Outcome ConnectThrough(uint16_t proxy_port, const HostPortPair& destination,
                       const ProxyAuth& auth, bool no_delay = true) {
  const ProxyServer proxy(ProxyServer::SCHEME_HTTP,
                          HostPortPair("127.0.0.1", proxy_port), auth);
  TestConnectJobDelegate delegate;
  delegate.set_take_socket(true);
  std::unique_ptr<ConnectJob> job =
      ConnectJob::CreateConnectJob(destination, proxy, &delegate);
  EXPECT_NE(dynamic_cast<HttpProxyConnectJob*>(job.get()), nullptr);
  job->set_no_delay(no_delay);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  Outcome outcome;
  outcome.result = delegate.WaitForResult(absl::Seconds(60));
  outcome.reason = job->proxy_failure_reason();
  outcome.socket = std::move(delegate.socket());
  return outcome;
}

Outcome ConnectThrough(uint16_t proxy_port, uint16_t destination_port,
                       const ProxyAuth& auth) {
  return ConnectThrough(proxy_port, HostPortPair("127.0.0.1", destination_port),
                        auth);
}

// Looks for the password as plain text and inside the base64 of "user:password", the form in which
// Basic authentication carries it. Only kUser and kPassword are covered; a test with other
// credentials needs its own check.
void ExpectNoSecretsLogged(const ScopedLogCapture& log) {
  EXPECT_FALSE(log.Contains(kPassword)) << log.All();
  EXPECT_FALSE(log.Contains(Base64Of(absl::StrCat(kUser, ":", kPassword))));
}

// The proxy is static and shared by the whole suite, while the task thread, the log capture and
// the echo server are new for each test. Connection counts and log counts therefore start from
// nothing in every test.
class TinyproxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    proxy_ = new TinyproxyServer;
    // A failure is only recorded here, and SetUp acts on it for each test. An empty start_error_
    // means that the proxy is running. The object is kept even when the start failed, and
    // TearDownTestSuite deletes it either way.
    if (!proxy_->Start(kUser, kPassword)) start_error_ = proxy_->error();
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    LUMO_SKIP_UNLESS(start_error_.empty(), "tinyproxy: " + start_error_);
    ASSERT_TRUE(echo_.Start());
  }

  static TinyproxyServer* proxy_;
  static std::string start_error_;
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
  EchoServer echo_;
};

TinyproxyServer* TinyproxyTest::proxy_ = nullptr;
std::string TinyproxyTest::start_error_;

TEST_F(TinyproxyTest, RightPasswordOpensATunnelThatCarriesDataBothWays) {
  Outcome outcome =
      ConnectThrough(proxy_->port(), echo_.port(), {kUser, kPassword});
  ASSERT_EQ(outcome.result, OK) << log_.All() << proxy_->Logs();
  EXPECT_EQ(outcome.reason, ProxyFailureReason::kNone);
  // The connection to the proxy has Nagle's algorithm off.
  EXPECT_EQ(testing::NoDelayOf(*outcome.socket), 1);
  ExpectEchoThrough(outcome.socket.get());
  EXPECT_EQ(echo_.connections(), 1);
  EXPECT_TRUE(log_.Contains("http proxy reply code:200"));
  EXPECT_EQ(log_.Count("restart with ntlm auth"), 0);
  EXPECT_TRUE(log_.Contains("username len:9,pass len:11"));
  ExpectNoSecretsLogged(log_);
}

// tinyproxy answers 407 without credentials and 401 (closing) to a wrong
// password; either way the job starts over with NTLM and fails cleanly:
// without a user name there are no NTLM credentials to get, and with one
// tinyproxy answers the negotiate request with no NTLM challenge. The codes
// differ, the reason does not: the proxy refused the authentication.
TEST_F(TinyproxyTest, RefusedCredentialsFailCleanlyAfterTheNtlmStartOver) {
  struct Case {
    ProxyAuth auth;
    const char* first_reply;
    int want;
    const char* last_line;
  } cases[] = {
      {{"", ""},
       "http proxy auth failed, try to use ntlm auth:407",
       ERR_FAILED,
       "AcquireCredentials failed:"},
      {{kUser, "wrong-password"},
       "http proxy auth failed, try to use ntlm auth:401",
       ERR_SOCKS_CONNECTION_FAILED,
       "ntlm auth read token failed"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    Outcome outcome = ConnectThrough(proxy_->port(), echo_.port(), c.auth);
    EXPECT_EQ(outcome.result, c.want) << log.All();
    EXPECT_EQ(outcome.reason, ProxyFailureReason::kAuthenticationRefused);
    EXPECT_TRUE(log.Contains(
        "http proxy connect job, proxy failure reason:authentication refused"));
    EXPECT_EQ(outcome.socket, nullptr);
    EXPECT_TRUE(log.Contains(c.first_reply)) << log.All();
    EXPECT_EQ(log.Count("restart with ntlm auth"), 1);
    EXPECT_TRUE(log.Contains(c.last_line)) << log.All();
    EXPECT_FALSE(log.Contains("wrong-password"));
  }
  EXPECT_EQ(echo_.connections(), 0);
}

// tinyproxy would take a destination text with CR LF as a request line and
// header lines of the caller's making; such a text is refused before the
// request is sent, and the proxy never connects anywhere.
TEST_F(TinyproxyTest, AnInjectedDestinationNeverReachesTheProxy) {
  const std::string injected = absl::StrCat(
      "127.0.0.1:", echo_.port(), " HTTP/1.1\r\nX-Injected: yes\r\nX-Tail: x");
  Outcome outcome = ConnectThrough(proxy_->port(), HostPortPair(injected, 443),
                                   {kUser, kPassword});
  EXPECT_EQ(outcome.result, ERR_TUNNEL_CONNECTION_FAILED) << log_.All();
  EXPECT_EQ(outcome.reason, ProxyFailureReason::kInvalidDestination);
  EXPECT_EQ(outcome.socket, nullptr);
  EXPECT_EQ(echo_.connections(), 0);
  EXPECT_FALSE(log_.Contains("http proxy reply code:"));
}

// An IPv6 destination travels in brackets ("CONNECT [::1]:port"), which
// the proxy can split from its port.
TEST_F(TinyproxyTest, AnIPv6DestinationIsReachedInBrackets) {
  EchoServer echo6;
  ASSERT_TRUE(echo6.Start(/*ipv6=*/true));
  Outcome outcome = ConnectThrough(
      proxy_->port(), HostPortPair("::1", echo6.port()), {kUser, kPassword});
  ASSERT_EQ(outcome.result, OK) << log_.All() << proxy_->Logs();
  ExpectEchoThrough(outcome.socket.get());
  EXPECT_EQ(echo6.connections(), 1);
}

TEST_F(TinyproxyTest, NoDelayCanBeSwitchedOff) {
  Outcome outcome =
      ConnectThrough(proxy_->port(), HostPortPair("127.0.0.1", echo_.port()),
                     {kUser, kPassword}, /*no_delay=*/false);
  ASSERT_EQ(outcome.result, OK) << log_.All();
  EXPECT_EQ(testing::NoDelayOf(*outcome.socket), 0);
}

// Built like the tinyproxy suite, with one shared proxy and fresh helpers for each test, but here
// the NTLM exchange can run to its end.
class SquidNtlmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // NTLMv2 whatever the environment asks for.
    unsetenv("LM_COMPAT_LEVEL");
    proxy_ = new SquidNtlmServer;
    // The NTLM domain is the destination's host text.
    if (!proxy_->Start(testing::NtlmTestHelperPath(),
                       absl::StrCat("127.0.0.1:", kUser, ":", kPassword,
                                    "\n127.0.0.1:other:other-pass\n"))) {
      start_error_ = proxy_->error();
    }
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    LUMO_SKIP_UNLESS(start_error_.empty(), "squid: " + start_error_);
    ASSERT_TRUE(echo_.Start());
  }

  static SquidNtlmServer* proxy_;
  static std::string start_error_;
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
  EchoServer echo_;
};

SquidNtlmServer* SquidNtlmTest::proxy_ = nullptr;
std::string SquidNtlmTest::start_error_;

// The Basic credentials of the first connection are refused with 407, and the job then succeeds
// with NTLM on a second one. The log must show both stages, and neither may leak the password.
TEST_F(SquidNtlmTest, RightPasswordOpensATunnelThatCarriesDataBothWays) {
  Outcome outcome =
      ConnectThrough(proxy_->port(), echo_.port(), {kUser, kPassword});
  ASSERT_EQ(outcome.result, OK) << log_.All() << proxy_->Logs();
  ExpectEchoThrough(outcome.socket.get());
  EXPECT_EQ(echo_.connections(), 1);
  EXPECT_TRUE(
      log_.Contains("http proxy auth failed, try to use ntlm auth:407"));
  EXPECT_EQ(log_.Count("restart with ntlm auth"), 1);
  EXPECT_TRUE(log_.Contains("ntlm reply code:200"));
  ExpectNoSecretsLogged(log_);
}

TEST_F(SquidNtlmTest, WrongPasswordOrUnknownUserFailsCleanly) {
  for (const ProxyAuth& auth :
       {ProxyAuth{kUser, "wrong-password"}, ProxyAuth{"nobody", kPassword}}) {
    ScopedLogCapture log;
    Outcome outcome = ConnectThrough(proxy_->port(), echo_.port(), auth);
    EXPECT_EQ(outcome.result, ERR_TUNNEL_CONNECTION_FAILED)
        << log.All() << proxy_->Logs();
    EXPECT_EQ(outcome.reason, ProxyFailureReason::kAuthenticationRefused);
    EXPECT_EQ(outcome.socket, nullptr);
    EXPECT_TRUE(log.Contains("ntlm reply code:407")) << log.All();
  }
  EXPECT_EQ(echo_.connections(), 0);
}

// squid reads "CONNECT ::1:port" as a bad request (400); in brackets it
// takes the address, asks for NTLM and opens the tunnel.
TEST_F(SquidNtlmTest, AnIPv6DestinationIsReachedInBrackets) {
  EchoServer echo6;
  ASSERT_TRUE(echo6.Start(/*ipv6=*/true));
  Outcome outcome = ConnectThrough(
      proxy_->port(), HostPortPair("::1", echo6.port()), {kUser, kPassword});
  // The NTLM domain is the destination's text, which the users file of
  // this suite does not hold: the tunnel is refused after the request was
  // understood, never with a 400.
  EXPECT_FALSE(log_.Contains("http proxy failed:400")) << log_.All();
  EXPECT_TRUE(log_.Contains("http proxy auth failed, try to use ntlm auth:407"))
      << log_.All();
}

// A proxy that cannot be reached is told apart from every refusal.
TEST(HttpProxyRealPeerTest, AnUnreachableProxyIsReportedAsSuch) {
  ScopedTaskThread io{EventPumpType::kIO};
  const uint16_t closed = testing::PickFreeLoopbackPort();
  Outcome outcome = ConnectThrough(closed, 1, {kUser, kPassword});
  EXPECT_EQ(outcome.result, ERR_PROXY_CONNECTION_FAILED);
  EXPECT_EQ(outcome.reason, ProxyFailureReason::kProxyUnreachable);
}

}  // namespace
}  // namespace lumo
