// The connect jobs of the Windows build against real peers that run as Linux
// programs on 127.0.0.1 (cmake/windows/with_peers.sh starts them and passes
// their ports in the environment): microsocks without and with a password,
// danted with a password checked by PAM,
// tinyproxy with Basic authentication, squid with NTLM (the SSPI client
// against the verifying helper), and openssl s_server with a good chain, a
// certificate for another name and one from an unknown CA. Every tunnel
// carries data both ways.

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "lumo/crypto/base64.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/socket_helpers.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/http_proxy_test_util.h"
#include "lumo/net/tls_connect_job.h"
#include "lumo/net/tls_stream_socket.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ExpectEchoThrough;
using testing::ReadExactly;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::TestConnectJobDelegate;
using testing::TestPayload;
using testing::WriteAll;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The port of a peer the runner started; the test fails without it (the
// runner always starts every peer).
uint16_t PeerPort(const char* name) {
  uint32_t port = 0;
  if (!absl::SimpleAtoi(Env(name), &port) || port == 0 || port > 65535) {
    ADD_FAILURE() << name << " is not set: run this program through "
                  << "cmake/windows/with_peers.sh";
    return 0;
  }
  return static_cast<uint16_t>(port);
}

// A TCP echo server on 127.0.0.1 on a thread of its own, on Winsock
// directly: the test's own thread runs the connect jobs.
class EchoServer {
 public:
  EchoServer() {
    listener_ = CreatePlatformSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    SOCKET s = static_cast<SOCKET>(listener_);
    if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(s, 8) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "echo server: " << WSAGetLastError();
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    // Closing the listener ends the accept loop.
    ClosePlatformSocket(listener_);
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void Serve() {
    for (;;) {
      SOCKET client = accept(static_cast<SOCKET>(listener_), nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      ++connections_;
      std::thread([client] {
        char buffer[16 * 1024];
        for (;;) {
          const int n = recv(client, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          for (int sent = 0; sent < n;) {
            const int m = send(client, buffer + sent, n - sent, 0);
            if (m <= 0) break;
            sent += m;
          }
        }
        closesocket(client);
      }).detach();
    }
  }

  SocketDescriptor listener_ = kInvalidSocket;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

struct Outcome {
  int result = TestConnectJobDelegate::kNoReport;
  std::unique_ptr<StreamSocket> socket;
};

Outcome RunJob(std::unique_ptr<ConnectJob> job,
               TestConnectJobDelegate* delegate) {
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  Outcome outcome;
  outcome.result = delegate->WaitForResult(absl::Seconds(60));
  outcome.socket = std::move(delegate->socket());
  return outcome;
}

Outcome ConnectThrough(ProxyServer::Scheme scheme, uint16_t proxy_port,
                       uint16_t destination_port, const ProxyAuth& auth) {
  const ProxyServer proxy(scheme, HostPortPair("127.0.0.1", proxy_port), auth);
  TestConnectJobDelegate delegate;
  delegate.set_take_socket(true);
  return RunJob(
      ConnectJob::CreateConnectJob(HostPortPair("127.0.0.1", destination_port),
                                   proxy, &delegate),
      &delegate);
}

class ProxyPeersWinTest : public ::testing::Test {
 protected:
  std::string user_ = Env("LUMO_PEER_USER");
  std::string password_ = Env("LUMO_PEER_PASSWORD");
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
  EchoServer echo_;

  void ExpectNoSecretsLogged() {
    ASSERT_FALSE(password_.empty());
    EXPECT_FALSE(log_.Contains(password_)) << log_.All();
    const std::string pair = absl::StrCat(user_, ":", password_);
    EXPECT_FALSE(log_.Contains(
        Base64Encode(reinterpret_cast<const uint8_t*>(pair.data()),
                     static_cast<unsigned int>(pair.size()))));
  }
};

TEST_F(ProxyPeersWinTest, Socks5WithoutAndWithCredentialsCarriesData) {
  struct Case {
    const char* peer;
    bool with_credentials;
  } cases[] = {{"LUMO_PEER_SOCKS5", false},
               {"LUMO_PEER_SOCKS5_AUTH", true},
               {"LUMO_PEER_DANTE", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    const ProxyAuth auth =
        c.with_credentials ? ProxyAuth{user_, password_} : ProxyAuth{"", ""};
    Outcome outcome = ConnectThrough(ProxyServer::SCHEME_SOCKS,
                                     PeerPort(c.peer), echo_.port(), auth);
    ASSERT_EQ(outcome.result, OK) << log_.All();
    ExpectEchoThrough(outcome.socket.get());
  }
  EXPECT_EQ(echo_.connections(), 3);
  ExpectNoSecretsLogged();
}

TEST_F(ProxyPeersWinTest, Socks5RefusesAWrongPassword) {
  for (const char* peer : {"LUMO_PEER_SOCKS5_AUTH", "LUMO_PEER_DANTE"}) {
    SCOPED_TRACE(peer);
    Outcome outcome = ConnectThrough(ProxyServer::SCHEME_SOCKS, PeerPort(peer),
                                     echo_.port(), {user_, "wrong-password"});
    EXPECT_EQ(outcome.result, ERR_SOCKS_CONNECTION_FAILED) << log_.All();
    EXPECT_EQ(outcome.socket, nullptr);
  }
  EXPECT_EQ(echo_.connections(), 0);
  EXPECT_FALSE(log_.Contains("wrong-password"));
}

TEST_F(ProxyPeersWinTest, HttpBasicThroughTinyproxyCarriesData) {
  Outcome outcome =
      ConnectThrough(ProxyServer::SCHEME_HTTP, PeerPort("LUMO_PEER_TINYPROXY"),
                     echo_.port(), {user_, password_});
  ASSERT_EQ(outcome.result, OK) << log_.All();
  ExpectEchoThrough(outcome.socket.get());
  EXPECT_TRUE(log_.Contains("http proxy reply code:200"));
  EXPECT_EQ(log_.Count("restart with ntlm auth"), 0);
  ExpectNoSecretsLogged();
}

// squid demands NTLM: the first CONNECT gets 407, the job starts over with
// the SSPI exchange, and the helper checks the answer against the password.
TEST_F(ProxyPeersWinTest, NtlmThroughSquidCarriesDataWithTheRightPassword) {
  Outcome outcome =
      ConnectThrough(ProxyServer::SCHEME_HTTP, PeerPort("LUMO_PEER_SQUID_NTLM"),
                     echo_.port(), {user_, password_});
  ASSERT_EQ(outcome.result, OK) << log_.All();
  ExpectEchoThrough(outcome.socket.get());
  EXPECT_EQ(echo_.connections(), 1);
  EXPECT_TRUE(
      log_.Contains("http proxy auth failed, try to use ntlm auth:407"));
  EXPECT_EQ(log_.Count("restart with ntlm auth"), 1);
  EXPECT_TRUE(log_.Contains("ntlm reply code:200"));
  ExpectNoSecretsLogged();
}

TEST_F(ProxyPeersWinTest, NtlmThroughSquidFailsWithAWrongPassword) {
  Outcome outcome =
      ConnectThrough(ProxyServer::SCHEME_HTTP, PeerPort("LUMO_PEER_SQUID_NTLM"),
                     echo_.port(), {user_, "wrong-password"});
  EXPECT_EQ(outcome.result, ERR_TUNNEL_CONNECTION_FAILED) << log_.All();
  EXPECT_EQ(outcome.socket, nullptr);
  EXPECT_TRUE(log_.Contains("ntlm reply code:407")) << log_.All();
  EXPECT_EQ(echo_.connections(), 0);
  EXPECT_FALSE(log_.Contains("wrong-password"));
}

// The system store (the Windows ROOT store) and the test CA are trusted; the
// server's reply to a request proves the data path.
TEST_F(ProxyPeersWinTest, TlsChecksTheChainAndTheName) {
  TLSClientConfig config;
  config.trust_system_store = true;
  config.extra_trust_anchors_pem = Env("LUMO_PEER_TLS_CA");
  std::string error;
  std::shared_ptr<const TLSContext> context =
      TLSContext::CreateClient(config, &error);
  ASSERT_NE(context, nullptr) << error;
  struct Case {
    const char* peer;
    int want;
  } cases[] = {
      {"LUMO_PEER_TLS_GOOD", OK},
      {"LUMO_PEER_TLS_WRONG_NAME", ERR_CERT_COMMON_NAME_INVALID},
      {"LUMO_PEER_TLS_UNKNOWN_CA", ERR_CERT_AUTHORITY_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    TestConnectJobDelegate delegate;
    delegate.set_take_socket(true);
    Outcome outcome = RunJob(
        TLSConnectJob::Create(HostPortPair("127.0.0.1", PeerPort(c.peer)),
                              ProxyServer::Direct(), context, &delegate),
        &delegate);
    ASSERT_EQ(outcome.result, c.want) << log_.All();
    if (c.want != OK) continue;
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(WriteAll(outcome.socket.get(), request), OK);
    std::string reply;
    ASSERT_EQ(ReadExactly(outcome.socket.get(), 15, &reply), OK);
    EXPECT_EQ(reply, "HTTP/1.0 200 ok");
  }
}

}  // namespace
}  // namespace lumo
