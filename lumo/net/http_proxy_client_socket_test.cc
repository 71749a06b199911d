// The HTTP CONNECT socket against a scripted loopback proxy: the requests
// byte for byte, the reply rules, the NTLM exchange (with a fake NTLM
// client), replies split and cut at every stage.

#include "lumo/net/http_proxy_client_socket.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/crypto/base64.h"
#include "lumo/net/http_proxy_reply_internal.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/ntlm_client.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/http_proxy_test_util.h"
#include "lumo/net/testing/refused_host_texts.h"
#include "lumo/net/testing/scripted_http_proxy.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ReadExactly;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::ScriptedHttpProxy;
using testing::TestPayload;
using testing::WaitForIO;
using testing::WriteAll;
using Step = ScriptedHttpProxy::Step;
using Script = ScriptedHttpProxy::Script;

// Encodes text the way the proxy headers carry it, so the tables can state credentials, tokens and
// challenges in clear. A caller wanting Basic credentials passes the colon itself: B64("user:")
// stands for a user with an empty password.
std::string B64(const std::string& text) {
  return Base64Encode(reinterpret_cast<const uint8_t*>(text.data()),
                      static_cast<unsigned int>(text.size()));
}

Step Read() { return {Step::kReadRequest, ""}; }
Step Send(std::string data) { return {Step::kSend, std::move(data)}; }
// Delivers the same bytes as Send() but in single-byte pieces, so the reply parser has to stop and
// resume at each position, including inside "\r\n\r\n".
Step SendByteWise(std::string data) {
  return {Step::kSendByteWise, std::move(data)};
}
Step Hang() { return {Step::kHang, ""}; }
Step Echo() { return {Step::kEcho, ""}; }

// The authorization argument is spliced in between Host and Accept, so it must be either empty or
// a whole header line with its own "\r\n"; without that ending it would run into "Accept:". The
// header order matters because the tests compare the request as one string.
std::string ConnectRequest(const std::string& host_port,
                           const std::string& authorization) {
  return "CONNECT " + host_port + " HTTP/1.1\r\nHost: " + host_port + "\r\n" +
         authorization +
         "Accept: */*\r\nContent-Type: text/html\r\nProxy-Connection: "
         "Keep-Alive\r\nContent-length: 0\r\n\r\n";
}

// What the fake NTLM client was given.
struct NtlmRecord {
  std::string domain, user, password, target;
  // What AcquireCredentials hands back. Zero lets the exchange go on; the failure table sets
  // 851968 and expects ERR_FAILED.
  int acquire_status = 0;
};

// Tokens that show what they answer: "NEGOTIATE", then "AUTH:<challenge>".
class FakeNtlmClient : public NtlmClient {
 public:
  // The socket owns the client, while the record is shared with the fixture, so a test can still
  // read what was passed after the socket is gone.
  explicit FakeNtlmClient(std::shared_ptr<NtlmRecord> record)
      : record_(std::move(record)) {}
  // Stores its arguments before giving the status, so a refused acquisition leaves a record too.
  // Fields that are still empty therefore mean that the exchange did not get this far.
  int AcquireCredentials(const std::string& domain, const std::string& user,
                         const std::string& password,
                         const std::string& target_host) override {
    record_->domain = domain;
    record_->user = user;
    record_->password = password;
    record_->target = target_host;
    return record_->acquire_status;
  }
  bool GenerateNegotiateToken(std::string* token) override {
    *token = "NEGOTIATE";
    return true;
  }
  // Putting the challenge into the token lets the second request prove that the socket decoded the
  // header and passed the result on: B64("CHALLENGE") from the proxy must come back as
  // B64("AUTH:CHALLENGE").
  bool GenerateAuthenticateToken(const std::string& challenge,
                                 std::string* token) override {
    *token = "AUTH:" + challenge;
    return true;
  }

 private:
  std::shared_ptr<NtlmRecord> record_;
};

class HttpProxyClientSocketTest : public ::testing::Test {
 protected:
  // A socket over a TCP connection to `proxy`, for `destination`.
  std::unique_ptr<HttpProxyClientSocket> MakeSocket(
      const ScriptedHttpProxy& proxy, const ProxyAuth& auth = {},
      const HostPortPair& destination = HostPortPair("dest.example", 443),
      bool fake_ntlm = true) {
    // The tunnel socket takes over a transport that is already connected, so the TCP connection is
    // made here first and its outcome is kept apart from the tunnel's.
    auto transport = std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{
        IPEndPoint(IPAddress::IPv4Localhost(), proxy.port())});
    // EXPECT is used because the fatal ASSERT macros need a function that returns void, and this
    // one returns the socket.
    EXPECT_EQ(WaitForIO([&](CompletionOnceCallback cb) {
                return transport->Connect(std::move(cb));
              }),
              OK);
    const ProxyServer server(ProxyServer::SCHEME_HTTP,
                             HostPortPair("127.0.0.1", proxy.port()), auth);
    if (!fake_ntlm) {
      return std::make_unique<HttpProxyClientSocket>(std::move(transport),
                                                     destination, server);
    }
    return std::make_unique<HttpProxyClientSocket>(
        std::move(transport), destination, server,
        std::make_unique<FakeNtlmClient>(ntlm_));
  }

  // Turns the callback interface into a plain return value: the lambda starts the operation and
  // WaitForIO yields its final code, so a test can compare the result directly.
  static int Connect(HttpProxyClientSocket* socket) {
    return WaitForIO([&](CompletionOnceCallback cb) {
      return socket->Connect(std::move(cb));
    });
  }
  static int RestartWithNTLM(HttpProxyClientSocket* socket) {
    return WaitForIO([&](CompletionOnceCallback cb) {
      return socket->RestartWithNTLMAuth(std::move(cb));
    });
  }

  // Declared first, so it is built before the other members and destroyed after them. Sockets and
  // proxies are locals of the test bodies and are gone before it.
  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
  // One record serves all sockets a test makes, so values from one loop round are still there in
  // the next unless they are overwritten.
  std::shared_ptr<NtlmRecord> ntlm_ = std::make_shared<NtlmRecord>();
};

TEST_F(HttpProxyClientSocketTest, ConnectRequestsAreSentByteForByte) {
  // Empty credentials must give no authorization header at all, whereas a user name with an empty
  // password still gives one, built from "user:".
  struct Case {
    ProxyAuth auth;
    HostPortPair destination;
    std::string want;
  } cases[] = {
      {{}, HostPortPair("h", 443), ConnectRequest("h:443", "")},
      {{"user", ""},
       HostPortPair("h", 443),
       ConnectRequest("h:443",
                      "Proxy-Authorization: Basic " + B64("user:") + "\r\n")},
      {{"Aladdin", "open sesame"},
       HostPortPair("chat.example.com", 5222),
       ConnectRequest("chat.example.com:5222",
                      "Proxy-Authorization: Basic "
                      "QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n")},
      // An IPv6 address goes in brackets, in its canonical form, so that
      // its colons cannot run into the port's.
      {{}, HostPortPair("::1", 80), ConnectRequest("[::1]:80", "")},
      {{}, HostPortPair("0:0::1", 80), ConnectRequest("[::1]:80", "")},
  };
  for (const Case& c : cases) {
    ScriptedHttpProxy proxy;
    // One script for one connection. The 200 comes after the request was read, so the request is
    // complete by the time Connect() returns OK.
    ASSERT_TRUE(proxy.Start({{Read(), Send("HTTP/1.1 200 OK\r\n\r\n")}}));
    auto socket = MakeSocket(proxy, c.auth, c.destination);
    EXPECT_EQ(Connect(socket.get()), OK);
    // Fatal on a wrong count, because the next line indexes the list.
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], c.want);
    EXPECT_TRUE(socket->IsConnected());
    // A second Connect on the tunnel sends nothing.
    EXPECT_EQ(Connect(socket.get()), OK);
    // The empty password is skipped because an empty string is found in any log, which would fail
    // the check for no reason.
    if (!c.auth.password.empty()) {
      EXPECT_FALSE(log_.Contains(c.auth.password));
    }
  }
  // Base64 decodes straight back to the password, so the encoded credentials must stay out of the
  // log as well. The fixture's capture spans the rounds of the loop, so one check at the end
  // covers them.
  EXPECT_FALSE(log_.Contains("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
}

TEST_F(HttpProxyClientSocketTest, RepliesToConnectGiveTheirResultCodes) {
  // 20480 bytes with no line break. Its case expects the "too long" line and not "http proxy
  // failed:0", which shows that the size limit, and not the status parser, rejected it.
  const std::string long_line(20 * 1024, 'A');
  std::string endless_headers = "HTTP/1.1 200 OK\r\n";
  while (endless_headers.size() < 17 * 1024) endless_headers += "X-Pad: b\r\n";
  // The rows fall into groups. 401 and 407 give ERR_NETWORK_ACCESS_DENIED, the code on which
  // HttpProxyConnectJob starts over with NTLM. 403 is a well-formed refusal and counts as
  // kDestinationRefused. Text without a valid status line is logged as code 0 and counts as
  // kProtocolError.
  struct Case {
    std::string reply;
    int want;
    // Null means that the log is not checked for this row.
    const char* log_line;
    ProxyFailureReason reason;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\n", OK, "http proxy reply code:200",
       ProxyFailureReason::kNone},
      {"HTTP/1.1 200 Connection established\r\nVia: x\r\n\r\n", OK, nullptr,
       ProxyFailureReason::kNone},
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       ERR_NETWORK_ACCESS_DENIED,
       "http proxy auth failed, try to use ntlm auth:407",
       ProxyFailureReason::kAuthenticationRefused},
      {"HTTP/1.1 401 Unauthorized\r\nConnection: close\r\n\r\n",
       ERR_NETWORK_ACCESS_DENIED,
       "http proxy auth failed, try to use ntlm auth:401",
       ProxyFailureReason::kAuthenticationRefused},
      {"HTTP/1.1 403 Forbidden\r\n\r\n", ERR_TUNNEL_CONNECTION_FAILED,
       "http proxy failed:403", ProxyFailureReason::kDestinationRefused},
      // Exactly three digits: no prefix match.
      {"HTTP/1.1 2000 OK\r\n\r\n", ERR_TUNNEL_CONNECTION_FAILED,
       "http proxy failed:0", ProxyFailureReason::kProtocolError},
      {"HTTP/1.1 20 OK\r\n\r\n", ERR_TUNNEL_CONNECTION_FAILED,
       "http proxy failed:0", ProxyFailureReason::kProtocolError},
      {"garbage\r\n\r\n", ERR_TUNNEL_CONNECTION_FAILED, "http proxy failed:0",
       ProxyFailureReason::kProtocolError},
      {"XHTTP/1.1 200 OK\r\n\r\n", ERR_TUNNEL_CONNECTION_FAILED,
       "http proxy failed:0", ProxyFailureReason::kProtocolError},
      {"SSH-2.0-OpenSSH 200\r\n\r\n", ERR_TUNNEL_CONNECTION_FAILED,
       "http proxy failed:0", ProxyFailureReason::kProtocolError},
      {long_line + "\r\n\r\n", ERR_TUNNEL_CONNECTION_FAILED,
       "http proxy reply headers too long", ProxyFailureReason::kProtocolError},
  };
  for (bool byte_wise : {false, true}) {
    for (const Case& c : cases) {
      // Byte-wise 20 KiB would be slow; the cap is tested whole.
      if (byte_wise && c.reply.size() > 1024) continue;
      // A fresh capture for each round: several rows expect the same "http proxy failed:0", and a
      // line left by an earlier row would satisfy a later one.
      ScopedLogCapture log;
      ScriptedHttpProxy proxy;
      // The script ends in Hang() so that the proxy does not close after its reply. A close has
      // its own result code, so the verdict here has to come from the reply bytes.
      ASSERT_TRUE(proxy.Start(
          {{Read(), byte_wise ? SendByteWise(c.reply) : Send(c.reply),
            Hang()}}));
      auto socket = MakeSocket(proxy);
      EXPECT_EQ(Connect(socket.get()), c.want) << c.reply.substr(0, 60);
      // The socket counts as connected exactly when the tunnel was opened, even though the TCP
      // connection below it was up in every row.
      EXPECT_EQ(socket->IsConnected(), c.want == OK);
      EXPECT_EQ(socket->failure_reason(), c.reason) << c.reply.substr(0, 60);
      if (c.log_line != nullptr) {
        EXPECT_TRUE(log.Contains(c.log_line)) << c.log_line << log.All();
      }
    }
  }
}

// Unlike the single long line above, these headers are well formed and start with a 200, but the
// blank line does not come. With the proxy hanging, the size limit is what ends the wait.
TEST_F(HttpProxyClientSocketTest, AReplyThatNeverEndsItsHeadersHitsTheCap) {
  std::string headers = "HTTP/1.1 200 OK\r\n";
  // Built from the constant itself, so the text still passes the limit by at least 100 bytes if
  // the limit is changed.
  while (headers.size() < HttpProxyClientSocket::kMaxReplyHeadersSize + 100) {
    headers += "X-Pad: bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\r\n";
  }
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(proxy.Start({{Read(), Send(headers), Hang()}}));
  auto socket = MakeSocket(proxy);
  EXPECT_EQ(Connect(socket.get()), ERR_TUNNEL_CONNECTION_FAILED);
  EXPECT_TRUE(log_.Contains("http proxy reply headers too long"));
}

TEST_F(HttpProxyClientSocketTest, ClosingBeforeTheReplyEndsFails) {
  // Three points to cut at: before the first byte, inside the status line, and one byte short of
  // the closing blank line. The second already parses as status 200 and the third holds the full
  // status line, so the socket must wait for the end of the headers before it reports success.
  for (const std::string& partial : {std::string(), std::string("HTTP/1.1 200"),
                                     std::string("HTTP/1.1 200 OK\r\n\r")}) {
    ScopedLogCapture log;
    ScriptedHttpProxy proxy;
    // With no step after the send, the script ends and the connection is closed, which is the
    // event under test.
    ASSERT_TRUE(proxy.Start({{Read(), SendByteWise(partial)}}));
    auto socket = MakeSocket(proxy);
    EXPECT_EQ(Connect(socket.get()), ERR_SOCKS_CONNECTION_FAILED);
    EXPECT_EQ(socket->failure_reason(), ProxyFailureReason::kConnectionLost);
    EXPECT_TRUE(log.Contains("server closed http proxy socket"));
  }
}

// A destination text that could add lines to the request, that is not a
// host name, or that the proxy could read as another address than the
// library does, is refused before anything is sent, on both exchanges.
TEST_F(HttpProxyClientSocketTest,
       RefusedDestinationHostsFailBeforeAnythingIsSent) {
  for (bool ntlm : {false, true}) {
    for (const std::string& host : testing::RefusedHostTexts()) {
      ScopedLogCapture log;
      ScriptedHttpProxy proxy;
      // The proxy would answer a request with 200, so a host that slipped through would show up as
      // OK and not as some other failure.
      ASSERT_TRUE(proxy.Start({{Read(), Send("HTTP/1.1 200 OK\r\n\r\n")}}));
      auto socket = MakeSocket(proxy, {"user", "pw"}, HostPortPair(host, 443));
      const int rv =
          ntlm ? RestartWithNTLM(socket.get()) : Connect(socket.get());
      EXPECT_EQ(rv, ERR_TUNNEL_CONNECTION_FAILED);
      EXPECT_EQ(socket->failure_reason(),
                ProxyFailureReason::kInvalidDestination);
      EXPECT_TRUE(log.Contains("http proxy destination host refused:"))
          << log.All();
      // The refusal is logged, so a line break inside the host text must not begin a log line of
      // its own.
      EXPECT_FALSE(log.Contains("\nX-Injected"));
      // Closing the connection ends the proxy's script: what it read by
      // then is all it will ever get.
      socket.reset();
      // Waits for the script to end, at most 500 times 10 ms, about 5 s. Looking at the requests
      // before that could miss bytes still on their way.
      for (int i = 0; i < 500 && proxy.finished() < 1; ++i) {
        absl::SleepFor(absl::Milliseconds(10));
      }
      EXPECT_EQ(proxy.finished(), 1);
      // A read that ended with the close may leave an empty entry or none, so the contents are
      // checked and not the count.
      for (const std::string& request : proxy.requests()) {
        EXPECT_EQ(request, "");
      }
    }
  }
  // The NTLM exchange refused the host before it asked for credentials.
  EXPECT_EQ(ntlm_->user, "");
}

// "EARLY" can arrive in the same read as the headers. The socket has to stop parsing at the blank
// line, keep what follows, and hand it to the first Read() ahead of anything newer from the
// transport.
TEST_F(HttpProxyClientSocketTest, BytesAfterThe200BelongToTheTunnel) {
  for (bool byte_wise : {false, true}) {
    const std::string reply = "HTTP/1.1 200 OK\r\n\r\nEARLY";
    ScriptedHttpProxy proxy;
    ASSERT_TRUE(proxy.Start(
        {{Read(), byte_wise ? SendByteWise(reply) : Send(reply), Echo()}}));
    auto socket = MakeSocket(proxy);
    ASSERT_EQ(Connect(socket.get()), OK);
    std::string early;
    ASSERT_EQ(ReadExactly(socket.get(), 5, &early), OK);
    EXPECT_EQ(early, "EARLY");
    // 102400 bytes sent through the echo and back. A byte lost, doubled or left over from the
    // handshake would shift the data and break the comparison.
    const std::string payload = TestPayload(100 * 1024);
    ASSERT_EQ(WriteAll(socket.get(), payload), OK);
    std::string echoed;
    ASSERT_EQ(ReadExactly(socket.get(), payload.size(), &echoed), OK);
    // Compared as a bool so that a mismatch does not print 100 KiB twice.
    EXPECT_TRUE(echoed == payload);
  }
}

// Data written before the 200 would reach the proxy as part of the HTTP exchange, and data read
// then would steal from the reply, so both calls fail at once.
TEST_F(HttpProxyClientSocketTest, ReadAndWriteBeforeTheTunnelIsUpAreRefused) {
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(proxy.Start({{Read(), Hang()}}));
  auto socket = MakeSocket(proxy);
  auto buf = std::make_shared<IOBuffer>(16);
  // Recognisable bytes: if one of the refused writes got out, they would show in the request or in
  // unexpected_bytes().
  std::memcpy(buf->data(), "caller bytes....", 16);
  // The refusal is the return value. The callback must not run as well, or the caller would be
  // told twice.
  EXPECT_EQ(socket->Write(buf, 16, [](int) { ADD_FAILURE(); }),
            ERR_TUNNEL_CONNECTION_FAILED);
  EXPECT_EQ(socket->Read(buf, 16, [](int) { ADD_FAILURE(); }),
            ERR_TUNNEL_CONNECTION_FAILED);
  // While the CONNECT is in flight too.
  EXPECT_EQ(socket->Connect([](int) { ADD_FAILURE(); }), ERR_IO_PENDING);
  EXPECT_EQ(socket->Write(buf, 16, [](int) { ADD_FAILURE(); }),
            ERR_TUNNEL_CONNECTION_FAILED);
  // Gives the CONNECT time to reach the proxy, along with any stray bytes that should not have
  // been sent.
  testing::TestConnectJobDelegate::RunFor(absl::Milliseconds(100));
  socket->Disconnect();
  EXPECT_FALSE(socket->IsConnected());
  socket.reset();
  // Runs the loop again after the socket is destroyed, so that a late completion would be caught
  // by the failing callbacks.
  testing::TestConnectJobDelegate::RunFor(absl::Milliseconds(100));
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_EQ(proxy.requests()[0], ConnectRequest("dest.example:443", ""));
  EXPECT_EQ(proxy.unexpected_bytes(), "");
}

// The NTLM exchange: negotiate, 407 with the challenge and a body that must
// be read away, authenticate, 200.
std::string ChallengeReply(
    const std::string& challenge_header, const std::string& body,
    const std::string& length_header = "Content-Length") {
  // The length is taken from the body, so the two agree: a body of "body" gives "Content-Length:
  // 4". The two header parameters let a test vary the challenge and the spelling of the length
  // header's name.
  return "HTTP/1.1 407 Proxy Authentication Required\r\nServer: test\r\n" +
         challenge_header + "\r\n" + length_header + ": " +
         std::to_string(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" +
         body;
}

// The four bytes of "body" have to be consumed before the second request. Left in the buffer, they
// would make the next reply start with "bodyHTTP/1.1 200", which does not parse as a status.
TEST_F(HttpProxyClientSocketTest, NtlmExchangeRunsOnOneConnection) {
  for (bool byte_wise : {false, true}) {
    ScopedLogCapture log;
    const std::string challenge =
        ChallengeReply("Proxy-Authenticate: NTLM " + B64("CHALLENGE"), "body");
    const std::string result = "HTTP/1.1 200 OK\r\n\r\nEARLY";
    ScriptedHttpProxy proxy;
    // Both requests are read by one script, that is on one connection. NTLM authenticates the
    // connection, so the second token is of no use on another one.
    ASSERT_TRUE(proxy.Start(
        {{Read(), byte_wise ? SendByteWise(challenge) : Send(challenge), Read(),
          byte_wise ? SendByteWise(result) : Send(result), Echo()}}));
    auto socket =
        MakeSocket(proxy, {"alice", "pw"}, HostPortPair("dest.example", 443));
    ASSERT_EQ(RestartWithNTLM(socket.get()), OK) << log.All();
    const std::vector<std::string> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], ConnectRequest("dest.example:443",
                                          "Proxy-Authorization: NTLM " +
                                              B64("NEGOTIATE") + "\r\n"));
    EXPECT_EQ(requests[1], ConnectRequest("dest.example:443",
                                          "Proxy-Authorization: NTLM " +
                                              B64("AUTH:CHALLENGE") + "\r\n"));
    std::string early;
    ASSERT_EQ(ReadExactly(socket.get(), 5, &early), OK);
    EXPECT_EQ(early, "EARLY");
    // The domain is the destination's host; the target is the proxy.
    EXPECT_EQ(ntlm_->domain, "dest.example");
    EXPECT_EQ(ntlm_->user, "alice");
    EXPECT_EQ(ntlm_->password, "pw");
    EXPECT_EQ(ntlm_->target, "127.0.0.1");
    EXPECT_TRUE(log.Contains("restart with ntlm auth in win os platform"));
    EXPECT_TRUE(log.Contains("ntlm reply code:200"));
    // A second restart on the tunnel sends nothing.
    EXPECT_EQ(RestartWithNTLM(socket.get()), OK);
    // Still the two requests of the first exchange: the repeated restart returned OK from the open
    // tunnel.
    EXPECT_EQ(proxy.requests().size(), 2u);
  }
}

TEST_F(HttpProxyClientSocketTest, TheChallengeReplysBodyIsReadAway) {
  // The large bodies may need several reads, the byte-wise one splits both header and body, and
  // the empty one must not make the socket wait for a byte that will not come. The spelling of the
  // header name varies because its case must not matter.
  struct Case {
    std::string body;
    std::string length_header;
    bool byte_wise;
  } cases[] = {
      {std::string(3000, 'h'), "Content-Length", false},
      {std::string(9000, 'h'), "content-length", false},
      {std::string(300, 'h'), "CONTENT-LENGTH", true},
      {"", "Content-Length", true},
  };
  for (const Case& c : cases) {
    ScopedLogCapture log;
    const std::string reply =
        ChallengeReply("Proxy-Authenticate: NTLM " + B64("CHALLENGE"), c.body,
                       c.length_header);
    ScriptedHttpProxy proxy;
    ASSERT_TRUE(
        proxy.Start({{Read(), c.byte_wise ? SendByteWise(reply) : Send(reply),
                      Read(), Send("HTTP/1.1 200 OK\r\n\r\n"), Echo()}}));
    auto socket = MakeSocket(proxy, {"alice", "pw"});
    ASSERT_EQ(RestartWithNTLM(socket.get()), OK) << log.All();
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_NE(proxy.requests()[1].find(B64("AUTH:CHALLENGE")),
              std::string::npos);
    // The tunnel is used after the exchange as well, since leftover body bytes would surface here
    // ahead of the echoed payload.
    const std::string payload = TestPayload(5000);
    ASSERT_EQ(WriteAll(socket.get(), payload), OK);
    std::string echoed;
    ASSERT_EQ(ReadExactly(socket.get(), payload.size(), &echoed), OK);
    EXPECT_TRUE(echoed == payload);
  }
}

// Each row stops the exchange at a different point, and the log line tells apart rows that share a
// result code. The challenge header's name is matched by case, so the lower-case row fails
// although Content-Length is accepted in any case. In the chunked row the token is readable, but
// the end of the body is not found by length, so the connection cannot be reused. The last row's
// script reads nothing, because the failure comes before the first request.
TEST_F(HttpProxyClientSocketTest, NtlmFailuresGiveTheirResultCodes) {
  const std::string challenge =
      ChallengeReply("Proxy-Authenticate: NTLM " + B64("CHALLENGE"), "");
  struct Case {
    const char* name;
    Script script;
    int acquire_status;
    int want;
    const char* log_line;
  } cases[] = {
      {"lower-case challenge header",
       {Read(),
        Send(
            ChallengeReply("proxy-authenticate: NTLM " + B64("CHALLENGE"), "")),
        Hang()},
       0,
       ERR_SOCKS_CONNECTION_FAILED,
       "ntlm auth read token failed"},
      {"no challenge",
       {Read(), Send(ChallengeReply("Proxy-Authenticate: Basic realm=x", "")),
        Hang()},
       0,
       ERR_SOCKS_CONNECTION_FAILED,
       "ntlm auth read token failed"},
      {"challenge not base64",
       {Read(), Send(ChallengeReply("Proxy-Authenticate: NTLM ab!d", "")),
        Hang()},
       0,
       ERR_SOCKS_CONNECTION_FAILED,
       "ntlm auth base64 decode failed"},
      {"chunked challenge body",
       {Read(),
        Send("HTTP/1.1 407 x\r\nProxy-Authenticate: NTLM " + B64("C") +
             "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        Hang()},
       0,
       ERR_TUNNEL_CONNECTION_FAILED,
       "ntlm challenge reply body unreadable"},
      {"authenticate refused",
       {Read(), Send(challenge), Read(),
        Send("HTTP/1.1 407 Denied\r\nConnection: close\r\n\r\n")},
       0,
       ERR_TUNNEL_CONNECTION_FAILED,
       "ntlm reply code:407"},
      {"closed before the challenge",
       {Read()},
       0,
       ERR_SOCKS_CONNECTION_FAILED,
       "server closed http proxy socket(ntlm)"},
      {"closed before the result",
       {Read(), Send(challenge), Read()},
       0,
       ERR_SOCKS_CONNECTION_FAILED,
       "server closed http proxy socket(ntlm read result)"},
      {"credentials refused",
       {Hang()},
       851968,
       ERR_FAILED,
       "AcquireCredentials failed:851968"},
  };
  for (Case& c : cases) {
    // Adds the row's name to a failure message, since the expectations below are shared by the
    // whole table.
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    // Set in each round, because the record is shared and would otherwise keep the previous row's
    // status.
    ntlm_->acquire_status = c.acquire_status;
    ScriptedHttpProxy proxy;
    ASSERT_TRUE(proxy.Start({c.script}));
    auto socket = MakeSocket(proxy, {"alice", "pw"});
    EXPECT_EQ(RestartWithNTLM(socket.get()), c.want);
    EXPECT_FALSE(socket->IsConnected());
    EXPECT_TRUE(log.Contains(c.log_line)) << log.All();
  }
}

// Some proxies remember an authenticated client and open the tunnel on the
// negotiate request.
TEST_F(HttpProxyClientSocketTest, A200ToTheNegotiateRequestOpensTheTunnel) {
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(
      proxy.Start({{Read(), Send("HTTP/1.1 200 OK\r\n\r\nHI"), Echo()}}));
  auto socket = MakeSocket(proxy, {"alice", "pw"});
  // The 200 has to be recognised before a challenge is looked for; this reply has none, and the
  // search would end in the "read token failed" error.
  ASSERT_EQ(RestartWithNTLM(socket.get()), OK);
  std::string early;
  ASSERT_EQ(ReadExactly(socket.get(), 2, &early), OK);
  EXPECT_EQ(early, "HI");
  // One request: no authenticate message may follow into a tunnel that is already open.
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(HttpProxyClientSocketTest, ASystemWithoutNtlmFailsTheExchange) {
  ScriptedHttpProxy proxy;
  ASSERT_TRUE(proxy.Start({{Hang()}}));
  auto transport = std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{
      IPEndPoint(IPAddress::IPv4Localhost(), proxy.port())});
  ASSERT_EQ(WaitForIO([&](CompletionOnceCallback cb) {
              return transport->Connect(std::move(cb));
            }),
            OK);
  // Built by hand because MakeSocket() cannot pass a null NTLM client, which here stands for a
  // system without NTLM. Port 1 in the proxy's name does no harm: the transport is already
  // connected to the scripted proxy.
  HttpProxyClientSocket socket(
      std::move(transport), HostPortPair("h", 1),
      ProxyServer(ProxyServer::SCHEME_HTTP, HostPortPair("127.0.0.1", 1),
                  ProxyAuth{"alice", "pw"}),
      nullptr);
  EXPECT_EQ(RestartWithNTLM(&socket), ERR_FAILED);
  EXPECT_TRUE(log_.Contains("InitSecurityInterface failed"));
}

// Zero is the parser's answer for everything it does not accept. After the third digit the text
// may end or go on with a space or a line break, but not with another digit, so "20" and "2000"
// both give 0. The match is strict about case and about the single space before the code.
TEST(HttpProxyReplyTest, StatusCodeNeedsHttp1AndExactlyThreeDigits) {
  struct Case {
    const char* head;
    int want;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\n", 200},
      {"HTTP/1.0 407\r\n", 407},
      {"HTTP/1.1 200", 200},
      {"HTTP/1.1 2000 OK", 0},
      {"HTTP/1.1 20", 0},
      {"HTTP/2 200 OK", 0},
      {"HTTP/1.x 200 OK", 0},
      {"HTTP/1.1  200 OK", 0},
      {"http/1.1 200 OK", 0},
      {"HTTP/1.1 2a0 OK", 0},
      {"", 0},
      {"HTTP/1.1 200\0", 200},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::ParseReplyStatusCode(c.head), c.want) << c.head;
  }
}

TEST(HttpProxyReplyTest, BodyLengthHeaders) {
  using internal::ParseReplyBodyLength;
  // No length header means an empty body, not an error.
  EXPECT_EQ(ParseReplyBodyLength("HTTP/1.1 407 x\r\n\r\n").length, 0);
  // The name matches in any case, and spaces around the number are dropped.
  EXPECT_EQ(
      ParseReplyBodyLength("HTTP/1.1 407 x\r\ncontent-length:  12 \r\n\r\n")
          .length,
      12);
  EXPECT_FALSE(
      ParseReplyBodyLength("HTTP/1.1 407 x\r\nContent-Length: -1\r\n\r\n")
          .valid);
  // Two different lengths leave it open where the body ends and the next reply begins, so neither
  // is used.
  EXPECT_FALSE(ParseReplyBodyLength("HTTP/1.1 407 x\r\nContent-Length: 1\r\n"
                                    "Content-Length: 2\r\n\r\n")
                   .valid);
  // Twenty nines exceed the largest 64-bit value, 18446744073709551615. The result must be invalid
  // and not a wrapped, smaller length.
  EXPECT_FALSE(ParseReplyBodyLength(
                   "HTTP/1.1 407 x\r\nContent-Length: 99999999999999999999\r\n")
                   .valid);
  // Chunked is found in any letter case and also behind another coding in the list.
  EXPECT_TRUE(ParseReplyBodyLength(
                  "HTTP/1.1 407 x\r\nTransfer-Encoding: gzip, Chunked\r\n")
                  .chunked);
}

}  // namespace
}  // namespace lumo
