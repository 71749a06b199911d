/*
 * Drives the TLS client and server sockets through real loopback connections and checks handshake
 * results, echoed data, closing and refusals. Every test starts a server, opens a TCP transport to
 * it, wraps that in TLS and runs the task loop on the test's own thread until a captured result
 * changes. Calls may finish at once or through a callback, so the helpers fold both paths into one
 * value, with ERR_IO_PENDING standing for "not yet". The certificates come from one shared test
 * PKI whose CA is normally the client's only trust anchor.
 */
#include "lumo/net/tls_stream_socket.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/tls_test_server.h"
#include "lumo/net/transport_connect_job.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::CertificateSpec;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::TestCertificate;
using testing::TestConnectJobDelegate;
using testing::TestPki;
using testing::TlsTestServer;

// Built on first use and never freed, so references and pointers into it, such as `&Pki().leaf` in
// the case tables, stay valid for the whole process.
const TestPki& Pki() {
  static const TestPki* pki = new TestPki(TestPki::Make());
  return *pki;
}

std::shared_ptr<const TLSContext> TrustingTestCA(
    std::vector<std::string> pins = {}) {
  TLSClientConfig config;
  // With the system store off, the test CA is the sole anchor, so results do not depend on what
  // the machine trusts.
  config.trust_system_store = false;
  config.extra_trust_anchors_pem = Pki().ca.cert_pem;
  config.spki_sha256_pins = std::move(pins);
  std::string error;
  std::shared_ptr<const TLSContext> context =
      TLSContext::CreateClient(config, &error);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a value.
  EXPECT_NE(context, nullptr) << error;
  return context;
}

// A pattern that shows misplaced or lost bytes.
std::string Pattern(size_t len) {
  std::string data(len, '\0');
  for (size_t i = 0; i < len; ++i) {
    // Multiplying by 131 alone would repeat every 256 bytes; the `i / 251` term shifts the
    // sequence so that neighbouring blocks differ. Byte 0 is 0 and byte 1 is 131, while byte 256
    // is 1 (33536 + 1, low eight bits), not 0 again.
    data[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  }
  return data;
}

// Holds the loop and log capture that each test needs, plus helpers that build on each other:
// ConnectTcp supplies Client with its transport, and Handshake and EchoThrough wait through
// RunUntil.
class TLSStreamSocketTest : public ::testing::Test {
 protected:
  // Runs the loop until `done` holds or 30 s have passed.
  void RunUntil(const std::function<bool()>& done) {
    const absl::Time deadline = absl::Now() + absl::Seconds(30);
    // The condition is tested first, so one that already holds returns without running the loop. A
    // timeout reports nothing here; callers have to check the outcome themselves afterwards.
    while (!done() && absl::Now() < deadline) {
      io_.RunFor(absl::Milliseconds(2));
    }
  }

  std::unique_ptr<StreamSocket> ConnectTcp(uint16_t port) {
    // Declared before the job so that it is destroyed after it; the job keeps using this delegate
    // until it has finished.
    TestConnectJobDelegate delegate;
    std::unique_ptr<ConnectJob> job =
        TransportConnectJob::CreateTransportConnectJob(
            HostPortPair("127.0.0.1", port), &delegate);
    EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
    EXPECT_EQ(delegate.WaitForResult(), OK);
    return job->PassSocket();
  }

  // The handshake's result, waiting for it when needed.
  int Handshake(TLSStreamSocket* socket) {
    int result = ERR_IO_PENDING;
    const int rv = socket->Connect([&](int r) { result = r; });
    // A result given at once comes without a callback, so waiting for `result` to change would
    // only run into the timeout. If the wait does time out, the ERR_IO_PENDING returned fails the
    // caller's comparison.
    if (rv != ERR_IO_PENDING) return rv;
    RunUntil([&] { return result != ERR_IO_PENDING; });
    return result;
  }

  std::unique_ptr<TLSStreamSocket> Client(
      uint16_t port, const std::string& host,
      std::shared_ptr<const TLSContext> context) {
    return TLSStreamSocket::CreateClient(ConnectTcp(port),
                                         HostPortPair(host, port), context);
  }

  // Writes `data` and reads as many bytes back, both at once; the bytes
  // read, or what arrived before an error.
  std::string EchoThrough(StreamSocket* socket, const std::string& data,
                          int chunk = 16 * 1024) {
    std::string received;
    size_t sent = 0;
    bool failed = false;
    // One buffer serves all reads because only one is in flight at a time, and its bytes are
    // appended to `received` before the next Read starts.
    auto read_buf = std::make_shared<IOBufferWithSize>(32 * 1024);
    // Named std::function objects, so that each lambda can call itself again from its completion
    // callback.
    std::function<void()> read_next;
    std::function<void()> write_next;
    bool read_pending = false;
    bool write_pending = false;
    read_next = [&] {
      // Loops while reads complete at once and leaves when one is pending; the callback then
      // re-enters the loop. It stops at the expected length, so no extra Read is issued that could
      // swallow the end of the connection.
      while (!failed && received.size() < data.size()) {
        const int rv = socket->Read(read_buf, 32 * 1024, [&](int r) {
          read_pending = false;
          // Zero counts as a failure too: the peer has closed although more echoed bytes are due.
          if (r <= 0) {
            failed = true;
            return;
          }
          received.append(read_buf->data(), r);
          read_next();
        });
        if (rv == ERR_IO_PENDING) {
          read_pending = true;
          return;
        }
        if (rv <= 0) {
          failed = true;
          return;
        }
        received.append(read_buf->data(), rv);
      }
    };
    write_next = [&] {
      while (!failed && sent < data.size()) {
        // The last piece is cut to what remains. With 300000 bytes and a chunk of 16384, writes
        // taken whole make 18 full chunks and a final one of 5088.
        const int len =
            static_cast<int>(std::min<size_t>(chunk, data.size() - sent));
        // Each write gets its own buffer, which the socket can hold through the shared pointer
        // while the operation is pending.
        auto buf = std::make_shared<IOBufferWithSize>(len);
        std::memcpy(buf->data(), data.data() + sent, len);
        const int rv = socket->Write(buf, len, [&](int r) {
          write_pending = false;
          if (r <= 0) {
            failed = true;
            return;
          }
          sent += r;
          write_next();
        });
        if (rv == ERR_IO_PENDING) {
          write_pending = true;
          return;
        }
        if (rv <= 0) {
          failed = true;
          return;
        }
        // Advances by the count accepted, not by `len`, so a short write is followed by one that
        // starts at the first byte not yet taken.
        sent += rv;
      }
    };
    // Both directions are started before the loop runs. Sending everything first could stall: an
    // echo server whose replies are not read may stop reading in turn.
    write_next();
    read_next();
    RunUntil([&] { return failed || received.size() >= data.size(); });
    EXPECT_FALSE(failed);
    // A read still pending here would make the caller's next Read return ERR_UNEXPECTED, and its
    // callback would refer to locals that are about to go away.
    EXPECT_FALSE(read_pending && received.size() >= data.size());
    (void)write_pending;
    return received;
  }

  // Declared before the log capture and so destroyed after it; both outlive the sockets that a
  // test body creates.
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
};

TEST_F(TLSStreamSocketTest, GoodChainCarriesDataBothWays) {
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  // The same leaf has to satisfy both kinds of destination, a DNS name and an IP address.
  for (const char* host : {"tls.lumo.test", "127.0.0.1"}) {
    std::unique_ptr<TLSStreamSocket> socket =
        Client(server.port(), host, TrustingTestCA());
    ASSERT_NE(socket, nullptr);
    // Nothing moves before the handshake.
    auto buf = std::make_shared<IOBufferWithSize>(4);
    EXPECT_EQ(socket->Read(buf, 4, [](int) {}), ERR_SOCKET_NOT_CONNECTED);
    EXPECT_EQ(socket->Write(buf, 4, [](int) {}), ERR_SOCKET_NOT_CONNECTED);
    EXPECT_FALSE(socket->IsConnected());

    ASSERT_EQ(Handshake(socket.get()), OK) << host << "\n" << log_.All();
    EXPECT_TRUE(socket->IsConnected());
    EXPECT_EQ(socket->GetProtocolVersion(), "TLSv1.3");
    IPEndPoint peer;
    ASSERT_EQ(socket->GetPeerAddress(&peer), OK);
    EXPECT_EQ(peer.port(), server.port());

    const std::string data = Pattern(300 * 1000);
    EXPECT_EQ(EchoThrough(socket.get(), data), data) << host;
    // Writes larger than a record, and than the socket's buffers.
    EXPECT_EQ(EchoThrough(socket.get(), data, 64 * 1024), data) << host;
    // Asks for 200000 bytes and then, if those are taken whole, the remaining 100000. A TLS record
    // carries at most 16384 bytes of plaintext, so each call spans many records.
    EXPECT_EQ(EchoThrough(socket.get(), data, 200 * 1000), data) << host;
    socket.reset();  // sends close_notify
  }
  // The server notices the close some time after the reset, so its counter is polled; two hosts
  // give two clean closes.
  RunUntil([&] { return server.clean_closes() == 2; });
  EXPECT_EQ(server.handshakes(), 2);
  EXPECT_EQ(server.clean_closes(), 2);
  // PEM blocks start with a "BEGIN" line, so this would catch a certificate or key written to the
  // log.
  EXPECT_FALSE(log_.Contains("BEGIN"));
}

// Each way a server can fail the client's checks, with the code it maps to.
TEST_F(TLSStreamSocketTest, CertificateAndProtocolFailuresMapToTheirCodes) {
  CertificateSpec expired_spec;
  expired_spec.common_name = "tls.lumo.test";
  expired_spec.dns_names = {"tls.lumo.test"};
  // The validity window ends a day before the present. Name and issuer are both good, which leaves
  // the date as the only fault.
  expired_spec.not_before = -3 * 24 * 3600;
  expired_spec.not_after = -24 * 3600;
  const TestCertificate expired = MakeCertificate(expired_spec, &Pki().ca);
  CertificateSpec stranger_ca_spec;
  stranger_ca_spec.common_name = "another CA";
  stranger_ca_spec.is_ca = true;
  const TestCertificate stranger_ca =
      MakeCertificate(stranger_ca_spec, nullptr);
  CertificateSpec unknown_spec;
  unknown_spec.common_name = "tls.lumo.test";
  unknown_spec.dns_names = {"tls.lumo.test"};
  // The name matches and only the issuer is foreign, since this CA is not among the anchors that
  // TrustingTestCA sets.
  const TestCertificate unknown_issuer =
      MakeCertificate(unknown_spec, &stranger_ca);
  // Exactly 32 bytes, the length of a SHA-256 digest, so the context is created and the mismatch
  // shows up only in the handshake.
  const std::string wrong_pin(32, 'x');
  // The name only in the subject's CN, with no subjectAltName at all.
  CertificateSpec cn_only_spec;
  cn_only_spec.common_name = "tls.lumo.test";
  const TestCertificate cn_only = MakeCertificate(cn_only_spec, &Pki().ca);

  // One row per server behaviour. `chain` does not own its certificate; the ones pointed to are
  // locals above or part of the shared PKI, and both outlive the loop.
  struct Case {
    const char* what;
    const TestCertificate* chain;
    TlsTestServer::Mode mode;
    const char* host;
    std::vector<std::string> pins;
    int want;
  } cases[] = {
      {"unknown CA",
       &unknown_issuer,
       TlsTestServer::Mode::kEcho,
       "tls.lumo.test",
       {},
       ERR_CERT_AUTHORITY_INVALID},
      {"wrong name",
       &Pki().leaf,
       TlsTestServer::Mode::kEcho,
       "other.lumo.test",
       {},
       ERR_CERT_COMMON_NAME_INVALID},
      {"wrong address",
       &Pki().leaf,
       TlsTestServer::Mode::kEcho,
       "127.0.0.2",
       {},
       ERR_CERT_COMMON_NAME_INVALID},
      {"name in the CN only",
       &cn_only,
       TlsTestServer::Mode::kEcho,
       "tls.lumo.test",
       {},
       ERR_CERT_COMMON_NAME_INVALID},
      {"expired",
       &expired,
       TlsTestServer::Mode::kEcho,
       "tls.lumo.test",
       {},
       ERR_CERT_DATE_INVALID},
      {"pin mismatch",
       &Pki().leaf,
       TlsTestServer::Mode::kEcho,
       "tls.lumo.test",
       {wrong_pin},
       ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN},
      {"TLS 1.0 only",
       &Pki().leaf,
       TlsTestServer::Mode::kTls10Only,
       "tls.lumo.test",
       {},
       ERR_SSL_VERSION_OR_CIPHER_MISMATCH},
      {"closed in handshake",
       &Pki().leaf,
       TlsTestServer::Mode::kCloseInHandshake,
       "tls.lumo.test",
       {},
       ERR_CONNECTION_CLOSED},
      {"garbage",
       &Pki().leaf,
       TlsTestServer::Mode::kGarbage,
       "tls.lumo.test",
       {},
       ERR_SSL_PROTOCOL_ERROR},
      // A pin of any key on the verified chain (here the CA's) passes.
      {"CA pin",
       &Pki().leaf,
       TlsTestServer::Mode::kEcho,
       "tls.lumo.test",
       {wrong_pin, testing::SpkiSha256(Pki().ca.cert_pem)},
       OK},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so the count of one below covers this handshake alone.
    ScopedLogCapture log;
    TlsTestServer server(*c.chain, c.mode);
    std::unique_ptr<TLSStreamSocket> socket =
        Client(server.port(), c.host, TrustingTestCA(c.pins));
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(Handshake(socket.get()), c.want) << c.what << "\n" << log.All();
    if (c.want != OK) {
      EXPECT_FALSE(socket->IsConnected()) << c.what;
      EXPECT_EQ(log.Count("tls handshake failed:"), 1) << c.what;
      EXPECT_TRUE(log.Contains(absl::StrCat("tls handshake failed:", c.want)))
          << c.what;
    }
  }
}

TEST_F(TLSStreamSocketTest, SystemStoreAloneDoesNotTrustTheTestCA) {
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  // Same leaf and name as in the successful test; only the trust anchors differ, so the error must
  // come from them.
  std::unique_ptr<TLSStreamSocket> socket =
      Client(server.port(), "tls.lumo.test", TLSContext::DefaultClient());
  EXPECT_EQ(Handshake(socket.get()), ERR_CERT_AUTHORITY_INVALID);
}

TEST_F(TLSStreamSocketTest, BadConfigurationsAreRefused) {
  std::string error;
  TLSClientConfig bad_anchor;
  bad_anchor.extra_trust_anchors_pem =
      "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  EXPECT_EQ(TLSContext::CreateClient(bad_anchor, &error), nullptr);
  // Tested after the first refusal only, because `error` is reused and would still hold this text
  // later on.
  EXPECT_FALSE(error.empty());
  TLSClientConfig bad_pin;
  // Five bytes where a digest needs 32, so the pin is refused when the context is made rather than
  // failing to match later.
  bad_pin.spki_sha256_pins = {"short"};
  EXPECT_EQ(TLSContext::CreateClient(bad_pin, &error), nullptr);
  TLSServerConfig mismatched;
  mismatched.certificate_chain_pem = Pki().leaf.cert_pem;
  // Both PEM blocks are well formed, but the key belongs to the CA and not to the leaf, which is
  // the mismatch under test.
  mismatched.private_key_pem = Pki().ca.key_pem;
  EXPECT_EQ(TLSContext::CreateServer(mismatched, &error), nullptr);
  // A client context cannot make a server, nor the other way round.
  TLSServerConfig good{Pki().leaf.cert_pem, Pki().leaf.key_pem};
  std::shared_ptr<const TLSContext> server_context =
      TLSContext::CreateServer(good, &error);
  ASSERT_NE(server_context, nullptr) << error;
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  EXPECT_EQ(TLSStreamSocket::CreateClient(ConnectTcp(server.port()),
                                          HostPortPair("tls.lumo.test", 1),
                                          server_context),
            nullptr);
  EXPECT_EQ(TLSStreamSocket::CreateServer(ConnectTcp(server.port()),
                                          TrustingTestCA()),
            nullptr);
}

// A destination text that OpenSSL's name check would read more loosely
// than the connection was made (a leading dot matches any subdomain,
// "0177.0.0.1" is 177.0.0.1 to it and 127.0.0.1 to the resolver) gets no
// socket at all.
TEST_F(TLSStreamSocketTest, DestinationsThatCouldWidenTheNameCheckAreRefused) {
  // No handshake is expected for the refused names; the server is there because Client opens the
  // TCP transport before the host is judged.
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  // The last entry is given its length explicitly: "tls.lumo.test" has 13 characters and the 14th
  // is a NUL, which C string functions would take as the end and so see a good name.
  const std::vector<std::string> refused = {
      ".lumo.test",        ".test",
      "0177.0.0.1",        "127.0.0.01",
      "tls.lumo.test\r\n", std::string("tls.lumo.test\0", 14)};
  for (const std::string& host : refused) {
    ScopedLogCapture log;
    EXPECT_EQ(Client(server.port(), host, TrustingTestCA()), nullptr) << host;
    EXPECT_TRUE(log.Contains("tls destination host refused:")) << host;
  }
  // The canonical texts still work.
  for (const char* host : {"tls.lumo.test", "127.0.0.1"}) {
    std::unique_ptr<TLSStreamSocket> socket =
        Client(server.port(), host, TrustingTestCA());
    ASSERT_NE(socket, nullptr) << host;
    EXPECT_EQ(Handshake(socket.get()), OK) << host;
  }
}

// The end of the connection: close_notify reads as 0, a bare TCP close as a
// truncation.
TEST_F(TLSStreamSocketTest, PeerCloseIsZeroOnlyWithCloseNotify) {
  struct Case {
    TlsTestServer::Mode mode;
    int want;
  } cases[] = {
      {TlsTestServer::Mode::kEchoThenClose, 0},
      {TlsTestServer::Mode::kEchoThenAbort, ERR_CONNECTION_CLOSED},
  };
  for (const Case& c : cases) {
    TlsTestServer server(Pki().leaf, c.mode, 1000);
    std::unique_ptr<TLSStreamSocket> socket =
        Client(server.port(), "tls.lumo.test", TrustingTestCA());
    ASSERT_EQ(Handshake(socket.get()), OK);
    // As long as the 1000 passed to the server. The echo consumes all of it, so the Read that
    // follows meets only the end of the connection.
    const std::string data = Pattern(1000);
    EXPECT_EQ(EchoThrough(socket.get(), data), data);
    auto buf = std::make_shared<IOBufferWithSize>(100);
    // Zero is a valid outcome in this test, so the "not yet" marker has to be ERR_IO_PENDING.
    int result = ERR_IO_PENDING;
    const int rv = socket->Read(buf, 100, [&](int r) { result = r; });
    if (rv != ERR_IO_PENDING) result = rv;
    RunUntil([&] { return result != ERR_IO_PENDING; });
    EXPECT_EQ(result, c.want);
  }
}

// Destroying the socket with a handshake, a read or a write in flight runs
// no callback (the address sanitizer build checks nothing is touched).
TEST_F(TLSStreamSocketTest, DestroyWithOperationsInFlightRunsNoCallback) {
  TlsTestServer server(Pki().leaf, TlsTestServer::Mode::kEcho);
  // Lives outside both inner scopes, so a callback that ran late would still count into a valid
  // variable.
  int callbacks = 0;
  {
    std::unique_ptr<TLSStreamSocket> socket =
        Client(server.port(), "tls.lumo.test", TrustingTestCA());
    // The scope ends right after this, destroying the socket before the loop can carry the
    // handshake any further.
    EXPECT_EQ(socket->Connect([&](int) { ++callbacks; }), ERR_IO_PENDING);
  }
  {
    std::unique_ptr<TLSStreamSocket> socket =
        Client(server.port(), "tls.lumo.test", TrustingTestCA());
    ASSERT_EQ(Handshake(socket.get()), OK);
    auto read_buf = std::make_shared<IOBufferWithSize>(100);
    // Stays pending because the echo server has been sent nothing it could return.
    EXPECT_EQ(socket->Read(read_buf, 100, [&](int) { ++callbacks; }),
              ERR_IO_PENDING);
    EXPECT_EQ(socket->Read(read_buf, 100, [&](int) { ++callbacks; }),
              ERR_UNEXPECTED);
    // A write far larger than the buffers stays pending.
    const int big = 8 * 1024 * 1024;
    auto write_buf = std::make_shared<IOBufferWithSize>(big);
    std::memset(write_buf->data(), 'x', big);
    int rv = socket->Write(write_buf, big, [&](int) { ++callbacks; });
    // A positive result means that some bytes were taken, so writing goes on until the socket can
    // take no more. Starting from the buffer's beginning each time is fine, as the content is
    // never compared.
    while (rv > 0) {
      rv = socket->Write(write_buf, big, [&](int) { ++callbacks; });
    }
    EXPECT_EQ(rv, ERR_IO_PENDING);
    socket->Disconnect();
    EXPECT_FALSE(socket->IsConnected());
    // ERR_SOCKET_NOT_CONNECTED rather than ERR_UNEXPECTED shows that Disconnect() also dropped the
    // read that was pending.
    EXPECT_EQ(socket->Read(read_buf, 100, [](int) {}),
              ERR_SOCKET_NOT_CONNECTED);
  }
  // Gives the loop time to deliver anything still queued; checking the counter straight away could
  // miss a late callback.
  io_.RunFor(absl::Milliseconds(100));
  EXPECT_EQ(callbacks, 0);
}

// Both ends made by this library, on one IO thread: the server side of the
// demo and the tests.
TEST_F(TLSStreamSocketTest, LibraryServerAndClientTalk) {
  std::string error;
  std::shared_ptr<const TLSContext> server_context = TLSContext::CreateServer(
      {Pki().leaf.cert_pem + Pki().ca.cert_pem, Pki().leaf.key_pem}, &error);
  ASSERT_NE(server_context, nullptr) << error;
  TCPServerSocket listener;
  // Port 0 lets the system choose a free port, which is read back below for the client to use.
  ASSERT_EQ(listener.Listen(IPEndPoint(IPAddress::IPv4Localhost(), 0), 4), OK);
  IPEndPoint local;
  ASSERT_EQ(listener.GetLocalAddress(&local), OK);
  std::unique_ptr<StreamSocket> accepted;
  // The callback can be empty because the wait below watches `accepted` itself. Client runs the
  // loop while connecting, so the socket may already be there by then.
  const int accept_rv = listener.Accept(&accepted, [](int) {});
  std::unique_ptr<TLSStreamSocket> client =
      Client(local.port(), "tls.lumo.test", TrustingTestCA());
  if (accept_rv == ERR_IO_PENDING)
    RunUntil([&] { return accepted != nullptr; });
  ASSERT_NE(accepted, nullptr);
  std::unique_ptr<TLSStreamSocket> server =
      TLSStreamSocket::CreateServer(std::move(accepted), server_context);

  int server_result = ERR_IO_PENDING;
  int client_result = ERR_IO_PENDING;
  // Both handshakes must be started before the loop is run to wait. The two ends share this
  // thread, and the Handshake helper would wait for one while the other had not begun.
  int rv = server->Connect([&](int r) { server_result = r; });
  if (rv != ERR_IO_PENDING) server_result = rv;
  rv = client->Connect([&](int r) { client_result = r; });
  if (rv != ERR_IO_PENDING) client_result = rv;
  RunUntil([&] {
    return server_result != ERR_IO_PENDING && client_result != ERR_IO_PENDING;
  });
  ASSERT_EQ(server_result, OK);
  ASSERT_EQ(client_result, OK);

  // The server echoes whatever it reads.
  auto server_buf = std::make_shared<IOBufferWithSize>(4096);
  // Calls itself from the Read callback to keep serving. The Read left pending at the end is
  // dropped when `server` is destroyed, which runs no callback.
  std::function<void()> echo = [&] {
    while (true) {
      const int n = server->Read(server_buf, 4096, [&](int r) {
        if (r <= 0) return;
        auto out = std::make_shared<IOBufferWithSize>(r);
        std::memcpy(out->data(), server_buf->data(), r);
        server->Write(out, r, [](int) {});
        echo();
      });
      if (n <= 0) return;
      // The bytes are copied out because the next Read reuses `server_buf`, possibly while this
      // write is still being sent.
      auto out = std::make_shared<IOBufferWithSize>(n);
      std::memcpy(out->data(), server_buf->data(), n);
      server->Write(out, n, [](int) {});
    }
  };
  // Puts the first server Read in place; from then on its callbacks keep the echo going while
  // EchoThrough runs the loop.
  echo();
  // Small writes, one at a time, so the echo never needs a second write in
  // flight on the server side.
  const std::string data = Pattern(3000);
  EXPECT_EQ(EchoThrough(client.get(), data, 1000), data);
}

}  // namespace
}  // namespace lumo
