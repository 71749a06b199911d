/*
 * Runs TLSConnectJob against real servers on the loopback interface: directly, through a SOCKS5
 * proxy and through an HTTP CONNECT proxy, then with failing endpoints and a peer that stays
 * silent. The fixture supplies the task loop that drives the sockets and a log capture that the
 * tests search. Server certificates are issued by one CA shared by the tests, and clients trust
 * that CA alone, so the machine's own trust store has no influence on the results.
 */
#include "lumo/net/tls_connect_job.h"

#include <memory>
#include <string>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/http_proxy_test_server.h"
#include "lumo/net/testing/no_delay.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/socks_test_servers.h"
#include "lumo/net/testing/tls_test_server.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::TestConnectJobDelegate;
using testing::TestListener;
using testing::TestPki;
using testing::TlsTestServer;

// Made on first use and never destroyed, so the server's leaf and the client's trust anchor come
// from the same CA in each test.
const TestPki& Pki() {
  static const TestPki* pki = new TestPki(TestPki::Make());
  return *pki;
}

std::shared_ptr<const TLSContext> TrustingTestCA() {
  TLSClientConfig config;
  config.trust_system_store = false;
  config.extra_trust_anchors_pem = Pki().ca.cert_pem;
  return TLSContext::CreateClient(config);
}

class TLSConnectJobTest : public ::testing::Test {
 protected:
  // Runs `job` to its report; the TLS socket on OK.
  TLSStreamSocket* Run(ConnectJob* job, TestConnectJobDelegate* delegate) {
    // The job returns ERR_IO_PENDING even when the outcome is known at once, so the result is read
    // from the delegate. The cast gives nullptr for a missing socket or one of another type;
    // callers assert on that before using it.
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate->WaitForResult(), OK) << log_.All();
    return dynamic_cast<TLSStreamSocket*>(job->socket());
  }

  // One round trip through `tls` to the echo server behind it.
  void ExpectEcho(TLSStreamSocket* tls) {
    auto out = std::make_shared<IOBufferWithSize>(5);
    std::memcpy(out->data(), "hello", 5);
    // Five bytes fit in the socket's in-memory buffer, so the write completes at once and its
    // callback has nothing to do.
    EXPECT_EQ(tls->Write(out, 5, [](int) {}), 5);
    auto in = std::make_shared<IOBufferWithSize>(16);
    int got = ERR_IO_PENDING;
    const int rv = tls->Read(in, 16, [&](int r) { got = r; });
    // A result returned at once and one delivered by the callback both end up in got. If neither
    // comes within 30 seconds, got is still ERR_IO_PENDING and the assertion fails instead of the
    // test hanging.
    if (rv != ERR_IO_PENDING) got = rv;
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    while (got == ERR_IO_PENDING && absl::Now() < deadline) {
      io_.RunFor(absl::Milliseconds(2));
    }
    ASSERT_EQ(got, 5);
    EXPECT_EQ(std::string(in->data(), 5), "hello");
  }

  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
};

TEST_F(TLSConnectJobTest, DirectConnectionEndsInTLS) {
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job =
      TLSConnectJob::Create(HostPortPair("127.0.0.1", server.port()),
                            ProxyServer::Direct(), TrustingTestCA(), &delegate);
  EXPECT_FALSE(job->HasEstablishedConnection());
  TLSStreamSocket* tls = Run(job.get(), &delegate);
  ASSERT_NE(tls, nullptr);
  EXPECT_TRUE(tls->IsConnected());
  // The client sets a floor of TLS 1.2 and no ceiling, so the two ends settle on the newest
  // version they share.
  EXPECT_TRUE(log_.Contains("tls connect complete, version:TLSv1.3"));
  // The first message after the handshake does not wait behind Nagle.
  EXPECT_EQ(testing::NoDelayOf(*tls), 1);
  ExpectEcho(tls);
}

// Through a SOCKS5 proxy that resolves the destination itself, a text
// such as "0177.0.0.1" would be connected as 127.0.0.1 and verified as
// 177.0.0.1; it is refused before the proxy sees it, so a certificate for
// 177.0.0.1 is never accepted on a connection to 127.0.0.1.
TEST_F(TLSConnectJobTest, AnAmbiguousAddressIsNeverVerifiedAsAnother) {
  std::string why;
  LUMO_SKIP_UNLESS(testing::MicrosocksAvailable(&why), why);
  std::unique_ptr<testing::SocksTestServer> proxy =
      testing::StartMicrosocks("", "", &why);
  ASSERT_NE(proxy, nullptr) << why;
  testing::CertificateSpec spec;
  // The two readings of the text differ in the first number: 0177 taken as octal is 64 + 56 + 7 =
  // 127, while taken as decimal it is 177. This certificate matches the decimal reading and is
  // signed by the trusted CA, so the name check could not be relied on to stop the connection.
  spec.common_name = "177.0.0.1";
  spec.ip_addresses = {"177.0.0.1"};
  const testing::TestCertificate other_address =
      testing::MakeCertificate(spec, &Pki().ca);
  TlsTestServer server(other_address, TlsTestServer::Mode::kEcho);
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job = TLSConnectJob::Create(
      HostPortPair("0177.0.0.1", server.port()),
      ProxyServer(ProxyServer::SCHEME_SOCKS,
                  HostPortPair("127.0.0.1", proxy->port()), ProxyAuth()),
      TrustingTestCA(), &delegate);
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate.WaitForResult(), ERR_SOCKS_CONNECTION_FAILED)
      << log_.All();
  // The reason comes from the inner job, which is gone by now; the outer job kept a copy.
  EXPECT_EQ(job->proxy_failure_reason(),
            ProxyFailureReason::kInvalidDestination);
  EXPECT_EQ(server.handshakes(), 0);
}

// TLS end to end through a real HTTP CONNECT proxy (tinyproxy, Basic
// authentication): the proxy only ever sees ciphertext.
TEST_F(TLSConnectJobTest, ThroughAnHttpProxy) {
  testing::TinyproxyServer proxy;
  const bool started = proxy.Start("tlsuser", "tls-secret");
  LUMO_SKIP_UNLESS(started, "tinyproxy: " + proxy.error());
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  TestConnectJobDelegate delegate;
  // The proxy resolves the destination itself, so it is the address the
  // certificate also names.
  std::unique_ptr<ConnectJob> job =
      TLSConnectJob::Create(HostPortPair("127.0.0.1", server.port()),
                            ProxyServer(ProxyServer::SCHEME_HTTP,
                                        HostPortPair("127.0.0.1", proxy.port()),
                                        ProxyAuth{"tlsuser", "tls-secret"}),
                            TrustingTestCA(), &delegate);
  TLSStreamSocket* tls = Run(job.get(), &delegate);
  ASSERT_NE(tls, nullptr) << proxy.Logs();
  ExpectEcho(tls);
  // The proxy password passes through the job's configuration, and the captured log must not show
  // it.
  EXPECT_FALSE(log_.Contains("tls-secret"));
}

TEST_F(TLSConnectJobTest, FailuresKeepTheirCodes) {
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  uint16_t closed_port = 0;
  {
    // The listener takes a port chosen by the system and gives it up at the end of the block,
    // which leaves a port number with nobody listening.
    TestListener gone;
    ASSERT_EQ(gone.Listen(IPEndPoint(IPAddress::IPv4Localhost(), 0)), OK);
    closed_port = gone.port();
  }
  struct Case {
    HostPortPair endpoint;
    int want;
  } cases[] = {
      // The certificate does not name "localhost".
      {HostPortPair("localhost", server.port()), ERR_CERT_COMMON_NAME_INVALID},
      {HostPortPair("", server.port()), ERR_NAME_NOT_RESOLVED},
      {HostPortPair("127.0.0.1", closed_port), ERR_CONNECTION_REFUSED},
  };
  for (const Case& c : cases) {
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job = TLSConnectJob::Create(
        c.endpoint, ProxyServer::Direct(), TrustingTestCA(), &delegate);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), c.want) << c.endpoint.ToString();
    EXPECT_EQ(job->socket(), nullptr);
    // A failure is reported exactly once, even when it happens inside Connect().
    EXPECT_EQ(delegate.reports(), 1);
  }
}

// A server that accepts TCP and never answers the ClientHello: the
// handshake limit ends the job, and destroying a job mid-handshake is
// silent.
TEST_F(TLSConnectJobTest, HandshakeLimitAndDestructionMidHandshake) {
  TestListener silent;
  ASSERT_EQ(silent.Listen(IPEndPoint(IPAddress::IPv4Localhost(), 0)), OK);
  const HostPortPair endpoint("127.0.0.1", silent.port());

  TestConnectJobDelegate delegate;
  auto job = std::make_unique<TLSConnectJob>(endpoint, ProxyServer::Direct(),
                                             TrustingTestCA(), &delegate);
  job->set_handshake_timeout(absl::Milliseconds(200));
  const absl::Time start = absl::Now();
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate.WaitForResult(), ERR_TIMED_OUT);
  // The lower bound shows that the job waited for its limit and did not fail early; 10 ms of slack
  // allows for differences between timer and clock.
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(190));
  EXPECT_TRUE(log_.Contains("connect job timeout"));
  EXPECT_EQ(job->socket(), nullptr);

  TestConnectJobDelegate destroyed_delegate;
  auto destroyed = std::make_unique<TLSConnectJob>(
      endpoint, ProxyServer::Direct(), TrustingTestCA(), &destroyed_delegate);
  EXPECT_EQ(destroyed->Connect(), ERR_IO_PENDING);
  const absl::Time deadline = absl::Now() + absl::Seconds(30);
  // Waiting for the connection first makes sure that the reset below lands in the handshake and
  // not in the TCP connect.
  while (!destroyed->HasEstablishedConnection() && absl::Now() < deadline) {
    io_.RunFor(absl::Milliseconds(2));
  }
  EXPECT_TRUE(destroyed->HasEstablishedConnection());
  destroyed.reset();
  // The loop keeps running after the job is gone, so a callback left behind would get its chance
  // to fire and be counted.
  io_.RunFor(absl::Milliseconds(100));
  EXPECT_EQ(destroyed_delegate.reports(), 0);
  EXPECT_EQ(delegate.reports(), 1);
}

}  // namespace
}  // namespace lumo
