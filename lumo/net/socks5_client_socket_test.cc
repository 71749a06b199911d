#include "lumo/net/socks5_client_socket.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/loop_callback.h"
#include "lumo/net/testing/refused_host_texts.h"
#include "lumo/net/testing/scripted_socks_peer.h"
#include "lumo/net/testing/socks_test_servers.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::LoopCallback;
using testing::RandomToken;
using testing::ReadFully;
using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::WriteFully;
using Peer = testing::ScriptedSocksPeer;

// Takes ints so that values above 127, such as 0xff, can be listed without a narrowing error.
// Zeros stay in the string, as it is built byte by byte.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

const std::string kGreetNoAuth = Bytes({5, 1, 0});
const std::string kGreetUserPass = Bytes({5, 1, 2});

// The user name and password message: a version byte of 1, then each field behind a one-byte
// length. For "ab" and "xyz" it is 1, 2, a, b, 3, x, y, z. Fields must be at most 255 bytes, or
// the length byte wraps.
std::string AuthRequest(const std::string& user, const std::string& pass) {
  return Bytes({1, static_cast<int>(user.size())}) + user +
         Bytes({static_cast<int>(pass.size())}) + pass;
}

// The port goes out high byte first: 443 is 0x01bb, so the last two bytes are 1 and 0xbb. The
// address type is fixed at 3, a name with a one-byte length.
std::string ConnectRequest(const std::string& host, uint16_t port) {
  return Bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host +
         Bytes({port >> 8, port & 0xff});
}

// A successful CONNECT reply bound to 127.0.0.1:4660.
const std::string kReplyIPv4 = Bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});

// Sits between the SOCKS socket and its transport: caps every read and
// every write at a size (so replies arrive, and messages leave, in pieces)
// and records how many bytes each read asked for.
class ChunkingStreamSocket : public StreamSocket {
 public:
  // Owns the transport but only borrows the two counters, which must outlive it. They are fixture
  // members, and the sockets are locals of a test body, so the sockets go first.
  ChunkingStreamSocket(std::unique_ptr<StreamSocket> socket, int max_read,
                       int max_write, std::vector<int>* read_requests,
                       int* writes)
      : socket_(std::move(socket)),
        max_read_(max_read),
        max_write_(max_write),
        read_requests_(read_requests),
        writes_(writes) {}

  int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
           CompletionOnceCallback callback) override {
    // The size is recorded before the cap is applied, so the list shows what the SOCKS socket
    // asked for and not what the cap let through. With a cap of 1, a request for 5 is recorded as
    // 5 and passed on as 1.
    read_requests_->push_back(buf_len);
    return socket_->Read(std::move(buf), std::min(buf_len, max_read_),
                         std::move(callback));
  }
  int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
            CompletionOnceCallback callback) override {
    ++*writes_;
    return socket_->Write(std::move(buf), std::min(buf_len, max_write_),
                          std::move(callback));
  }
  int SetReceiveBufferSize(int size) override {
    return socket_->SetReceiveBufferSize(size);
  }
  int SetSendBufferSize(int size) override {
    return socket_->SetSendBufferSize(size);
  }
  int Connect(CompletionOnceCallback callback) override {
    return socket_->Connect(std::move(callback));
  }
  bool IsConnected() const override { return socket_->IsConnected(); }
  void Disconnect() override { socket_->Disconnect(); }
  int GetPeerAddress(IPEndPoint* address) const override {
    return socket_->GetPeerAddress(address);
  }
  int GetLocalAddress(IPEndPoint* address) const override {
    return socket_->GetLocalAddress(address);
  }

 private:
  std::unique_ptr<StreamSocket> socket_;
  const int max_read_;
  const int max_write_;
  std::vector<int>* read_requests_;
  int* writes_;
};

class SOCKS5ClientSocketTest : public ::testing::Test {
 protected:
  static constexpr int kUnlimited = 1 << 30;

  void TearDown() override {
    if (peer_) peer_->Finish();
    // Nothing of the credentials a test used may reach a log line.
    for (const std::string& secret : secrets_) {
      EXPECT_FALSE(log_.Contains(secret)) << secret << "\n" << log_.All();
    }
  }

  // A credential that the test's log lines must never contain.
  std::string Secret(const std::string& prefix, int length = 12) {
    // Registered before it is returned, so TearDown checks it even if the test stops early. The
    // result is a copy, because a later call may reallocate secrets_.
    secrets_.push_back(RandomToken(prefix, length));
    return secrets_.back();
  }

  // Starts the peer with `steps` and makes a SOCKS socket over a TCP
  // connection to it, with reads and writes capped as given.
  std::unique_ptr<SOCKS5ClientSocket> MakeSocket(
      std::vector<Peer::Step> steps, const HostPortPair& destination,
      const ProxyAuth& auth = ProxyAuth(), int max_read = kUnlimited,
      int max_write = kUnlimited) {
    // A fresh peer for every socket.
    peer_ = std::make_unique<Peer>();
    read_requests_.clear();
    writes_ = 0;
    EXPECT_TRUE(peer_->Start(std::move(steps)));
    const IPEndPoint proxy(IPAddress::IPv4Localhost(), peer_->port());
    auto tcp =
        std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{proxy});
    LoopCallback connected;
    // The TCP connect is finished here, on the bare socket, before the wrapper exists. The tests
    // therefore see only handshake results from Connect, and the read and write records start with
    // the greeting.
    EXPECT_EQ(connected.GetResult(tcp->Connect(connected.callback())), OK);
    auto transport = std::make_unique<ChunkingStreamSocket>(
        std::move(tcp), max_read, max_write, &read_requests_, &writes_);
    return std::make_unique<SOCKS5ClientSocket>(
        std::move(transport), destination,
        ProxyServer(ProxyServer::SCHEME_SOCKS,
                    HostPortPair("127.0.0.1", peer_->port()), auth));
  }

  int RunConnect(SOCKS5ClientSocket* socket) {
    LoopCallback callback;
    return callback.GetResult(socket->Connect(callback.callback()));
  }

  ScopedTaskThread io_{EventPumpType::kIO};
  ScopedLogCapture log_;
  std::unique_ptr<Peer> peer_;
  std::vector<int> read_requests_;
  int writes_ = 0;
  std::vector<std::string> secrets_;
};

TEST_F(SOCKS5ClientSocketTest, HandshakeSendsTheExactBytesAndLeavesTheStream) {
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  const std::string host = "example.org";  // 11 bytes
  struct Case {
    const char* name;
    ProxyAuth auth;
    std::vector<Peer::Step> steps;
  } cases[] = {
      {"no auth",
       {},
       {Peer::Expect(kGreetNoAuth), Peer::Send(Bytes({5, 0})),
        Peer::Expect(Bytes({5, 1, 0, 3, 11}) + host + Bytes({0x01, 0xbb})),
        Peer::Send(kReplyIPv4 + "tail"), Peer::Expect("ping"),
        Peer::Send("pong")}},
      // The version byte of the authentication reply may be anything.
      {"user and password",
       {user, pass},
       {Peer::Expect(kGreetUserPass), Peer::Send(Bytes({5, 2})),
        Peer::Expect(AuthRequest(user, pass)), Peer::Send(Bytes({5, 0})),
        Peer::Expect(ConnectRequest(host, 443)),
        Peer::Send(kReplyIPv4 + "tail"), Peer::Expect("ping"),
        Peer::Send("pong")}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SOCKS5ClientSocket> socket =
        MakeSocket(std::move(c.steps), HostPortPair(host, 443), c.auth);
    EXPECT_FALSE(socket->IsConnected());
    ASSERT_EQ(RunConnect(socket.get()), OK) << peer_->failure();
    EXPECT_TRUE(socket->IsConnected());
    // Done once: a later Connect does not run the handshake again.
    EXPECT_EQ(socket->Connect([](int) { FAIL(); }), OK);
    IPEndPoint peer_address;
    ASSERT_EQ(socket->GetPeerAddress(&peer_address), OK);
    EXPECT_EQ(peer_address.port(), peer_->port());
    // The bytes after the reply are the stream's first.
    EXPECT_EQ(ReadFully(socket.get(), 4), "tail");
    EXPECT_EQ(WriteFully(socket.get(), "ping"), 4);
    EXPECT_EQ(ReadFully(socket.get(), 4), "pong");
    EXPECT_EQ(peer_->failure(), "");
    socket->Disconnect();
    EXPECT_FALSE(socket->IsConnected());
    EXPECT_EQ(socket->Read(std::make_shared<IOBuffer>(1), 1, [](int) {}),
              ERR_SOCKET_NOT_CONNECTED);
  }
}

// The proxy resolves the name: an address literal goes as text too, and a
// host of 255 bytes is the longest that fits.
TEST_F(SOCKS5ClientSocketTest, DestinationIsAlwaysSentAsHostText) {
  // "::1" goes out as three characters with no brackets, behind a length byte of 3, and the
  // 255-byte host has the length byte 0xff. Port 8080 is 0x1f90, sent as 0x1f, 0x90.
  for (const std::string& host :
       {std::string("10.1.2.3"), std::string("::1"), std::string(255, 'h')}) {
    std::unique_ptr<SOCKS5ClientSocket> socket = MakeSocket(
        {Peer::Expect(kGreetNoAuth), Peer::Send(Bytes({5, 0})),
         Peer::Expect(ConnectRequest(host, 8080)), Peer::Send(kReplyIPv4)},
        HostPortPair(host, 8080));
    EXPECT_EQ(RunConnect(socket.get()), OK) << peer_->failure();
    EXPECT_EQ(peer_->failure(), "");
  }
}

// Every read asks for exactly the bytes the reply still lacks, so a reply
// that comes one byte per read is assembled, and nothing after it is taken.
TEST_F(SOCKS5ClientSocketTest, ReplyOneBytePerReadAsksOnlyForWhatIsMissing) {
  // The head is 5 bytes because its fifth byte settles the total: for a name it is the length, for
  // the two address types it is already the first address byte. The replies here are 10, 16, 7 and
  // 22 bytes long, which leaves 5, 11, 2 and 17 after the head.
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"ipv4", kReplyIPv4},
      {"name of 9 bytes",
       Bytes({5, 0, 0, 3, 9}) + "proxy.lan" + Bytes({0, 80})},
      {"empty name", Bytes({5, 0, 0, 3, 0, 0, 80})},
      {"ipv6", Bytes({5, 0, 0, 4, 0x20, 1, 0xd, 0xb8, 0, 0,    0,
                      0, 0, 0, 0, 0,    0, 0,   0,    1, 0x04, 0x38})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SOCKS5ClientSocket> socket = MakeSocket(
        {Peer::Expect(kGreetNoAuth), Peer::Send(Bytes({5, 0})),
         Peer::Expect(ConnectRequest("example.org", 443)),
         Peer::Send(c.reply + "tail")},
        HostPortPair("example.org", 443), ProxyAuth(), /*max_read=*/1);
    ASSERT_EQ(RunConnect(socket.get()), OK) << peer_->failure();
    // 2 then 1 for the greeting reply; 5 down to 1 for the head; then the
    // rest of the reply, known once the head is in, down to 1.
    std::vector<int> want = {2, 1, 5, 4, 3, 2, 1};
    for (int left = static_cast<int>(c.reply.size()) - 5; left > 0; --left)
      want.push_back(left);
    // Compared before ReadFully, whose own reads would be added to the same list.
    EXPECT_EQ(read_requests_, want);
    EXPECT_EQ(ReadFully(socket.get(), 4), "tail");
  }
}

// The same over the wire: the peer sends every byte on its own.
TEST_F(SOCKS5ClientSocketTest, ReplyArrivingInPiecesIsAssembled) {
  const std::string reply =
      Bytes({5, 0, 0, 3, 9}) + "proxy.lan" + Bytes({0, 80});
  std::unique_ptr<SOCKS5ClientSocket> socket =
      MakeSocket({Peer::Expect(kGreetNoAuth), Peer::SendBytewise(Bytes({5, 0})),
                  Peer::Expect(ConnectRequest("example.org", 443)),
                  Peer::SendBytewise(reply), Peer::Send("tail")},
                 HostPortPair("example.org", 443));
  ASSERT_EQ(RunConnect(socket.get()), OK) << peer_->failure();
  EXPECT_EQ(ReadFully(socket.get(), 4), "tail");
}

TEST_F(SOCKS5ClientSocketTest, WritesCompletedInPartsSendTheRest) {
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  const std::string connect = ConnectRequest("example.org", 443);
  std::unique_ptr<SOCKS5ClientSocket> socket = MakeSocket(
      {Peer::Expect(kGreetUserPass), Peer::Send(Bytes({5, 2})),
       Peer::Expect(AuthRequest(user, pass)), Peer::Send(Bytes({1, 0})),
       Peer::Expect(connect), Peer::Send(kReplyIPv4)},
      HostPortPair("example.org", 443), ProxyAuth{user, pass}, kUnlimited,
      /*max_write=*/1);
  ASSERT_EQ(RunConnect(socket.get()), OK) << peer_->failure();
  // One write per byte: 3 for the greeting, 35 for the credentials (1 + 1 + 16 + 1 + 16) and 18
  // for the request (5 + 11 + 2), 56 in total. A byte sent twice would raise the count.
  EXPECT_EQ(writes_,
            static_cast<int>(kGreetUserPass.size() +
                             AuthRequest(user, pass).size() + connect.size()));
  EXPECT_EQ(peer_->failure(), "");
}

TEST_F(SOCKS5ClientSocketTest, ProtocolViolationsAndClosesFail) {
  const std::string user = Secret("user");
  const std::string pass = Secret("pass");
  const std::string connect = ConnectRequest("example.org", 443);
  const Peer::Step greet = Peer::Expect(kGreetNoAuth);
  const Peer::Step no_auth = Peer::Send(Bytes({5, 0}));
  struct Case {
    const char* name;
    bool with_auth;
    std::vector<Peer::Step> steps;
    std::string log;
    ProxyFailureReason reason;
  } cases[] = {
      {"all methods refused",
       false,
       {greet, Peer::Send(Bytes({5, 0xff}))},
       "invalid greet data",
       ProxyFailureReason::kAuthenticationRefused},
      {"method 1",
       false,
       {greet, Peer::Send(Bytes({5, 1}))},
       "invalid greet data",
       ProxyFailureReason::kProtocolError},
      {"SOCKS4 reply",
       false,
       {greet, Peer::Send(Bytes({4, 0}))},
       "invalid greet version",
       ProxyFailureReason::kProtocolError},
      {"credentials refused",
       true,
       {Peer::Expect(kGreetUserPass), Peer::Send(Bytes({5, 2})),
        Peer::Expect(AuthRequest(user, pass)), Peer::Send(Bytes({1, 1}))},
       "auth nego failed, username or password may be wrong",
       ProxyFailureReason::kAuthenticationRefused},
      {"connection refused",
       false,
       {greet, no_auth, Peer::Expect(connect),
        Peer::Send(Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}))},
       "handshake read failed, ret code is not 0",
       ProxyFailureReason::kDestinationRefused},
      {"general failure",
       false,
       {greet, no_auth, Peer::Expect(connect),
        Peer::Send(Bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}))},
       "handshake read failed, ret code is not 0",
       ProxyFailureReason::kDestinationRefused},
      {"reply version 4",
       false,
       {greet, no_auth, Peer::Expect(connect),
        Peer::Send(Bytes({4, 0, 0, 1, 0, 0, 0, 0, 0, 0}))},
       "handshake read failed, invalid version",
       ProxyFailureReason::kProtocolError},
      {"reserved byte set",
       false,
       {greet, no_auth, Peer::Expect(connect),
        Peer::Send(Bytes({5, 0, 1, 1, 0, 0, 0, 0, 0, 0}))},
       "handshake read failed, invalid version",
       ProxyFailureReason::kProtocolError},
      {"address type 2",
       false,
       {greet, no_auth, Peer::Expect(connect),
        Peer::Send(Bytes({5, 0, 0, 2, 0, 0, 0, 0, 0, 0}))},
       "handshake read failed, invalid address type",
       ProxyFailureReason::kProtocolError},
      {"closed before the greeting reply",
       false,
       {greet, Peer::Close()},
       "socks5 proxy server closed socket",
       ProxyFailureReason::kConnectionLost},
      {"closed inside the greeting reply",
       false,
       {greet, Peer::Send(Bytes({5})), Peer::Close()},
       "socks5 proxy server closed socket",
       ProxyFailureReason::kConnectionLost},
      {"closed inside the auth reply",
       true,
       {Peer::Expect(kGreetUserPass), Peer::Send(Bytes({5, 2})),
        Peer::Expect(AuthRequest(user, pass)), Peer::Send(Bytes({1})),
        Peer::Close()},
       "server closed socket(auth nego read)",
       ProxyFailureReason::kConnectionLost},
      {"closed before the CONNECT reply",
       false,
       {greet, no_auth, Peer::Expect(connect), Peer::Close()},
       "server closed socket(handshake read)",
       ProxyFailureReason::kConnectionLost},
      {"closed inside the bound address",
       false,
       {greet, no_auth, Peer::Expect(connect),
        Peer::Send(Bytes({5, 0, 0, 1, 127})), Peer::Close()},
       "server closed socket(handshake read)",
       ProxyFailureReason::kConnectionLost},
      // Only the offered method may be chosen.
      {"auth offered, none selected",
       true,
       {Peer::Expect(kGreetUserPass), Peer::Send(Bytes({5, 0}))},
       "socks5 proxy chose a method that was not offered:0",
       ProxyFailureReason::kProtocolError},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    std::unique_ptr<SOCKS5ClientSocket> socket =
        MakeSocket(std::move(c.steps), HostPortPair("example.org", 443),
                   c.with_auth ? ProxyAuth{user, pass} : ProxyAuth());
    EXPECT_EQ(socket->failure_reason(), ProxyFailureReason::kNone);
    EXPECT_EQ(RunConnect(socket.get()), ERR_SOCKS_CONNECTION_FAILED);
    EXPECT_EQ(socket->failure_reason(), c.reason);
    EXPECT_FALSE(socket->IsConnected());
    EXPECT_EQ(log.CountExact(c.log), 1) << log.All();
    EXPECT_EQ(peer_->failure(), "");
    EXPECT_FALSE(log.Contains(user));
    EXPECT_FALSE(log.Contains(pass));
  }
}

// A proxy that picks user name/password when only "no authentication" was
// offered (the host gave a password without a user name) gets nothing more:
// the password is never sent to a proxy that was not asked to check it.
TEST_F(SOCKS5ClientSocketTest, AMethodThatWasNotOfferedSendsNoPassword) {
  const std::string pass = Secret("pass");
  std::unique_ptr<SOCKS5ClientSocket> socket =
      MakeSocket({Peer::Expect(kGreetNoAuth), Peer::Send(Bytes({5, 2})),
                  Peer::Expect(AuthRequest("", pass))},
                 HostPortPair("example.org", 443), ProxyAuth{"", pass});
  EXPECT_EQ(RunConnect(socket.get()), ERR_SOCKS_CONNECTION_FAILED);
  EXPECT_EQ(socket->failure_reason(), ProxyFailureReason::kProtocolError);
  EXPECT_TRUE(
      log_.Contains("socks5 proxy chose a method that was not offered:2"))
      << log_.All();
  socket.reset();
  peer_->Finish();
  EXPECT_EQ(peer_->received(), kGreetNoAuth);
}

// A transport failure is returned as it is, not as a SOCKS failure.
TEST_F(SOCKS5ClientSocketTest, TransportFailureIsReturnedUnchanged) {
  std::unique_ptr<SOCKS5ClientSocket> socket =
      MakeSocket({Peer::Expect(kGreetNoAuth), Peer::Reset()},
                 HostPortPair("example.org", 443));
  const int rv = RunConnect(socket.get());
  EXPECT_EQ(rv, ERR_CONNECTION_RESET);
  EXPECT_EQ(socket->failure_reason(), ProxyFailureReason::kConnectionLost);
  EXPECT_TRUE(log_.Contains(absl::StrCat("greet read failed:", rv)))
      << log_.All();
}

// A failed handshake may be run again, from the greeting.
TEST_F(SOCKS5ClientSocketTest, ConnectAfterAFailureStartsOver) {
  // One script serves both attempts, so the second greeting must arrive on the same TCP
  // connection: a failed handshake leaves the transport open. SOCKSConnectJob therefore has to
  // call Disconnect itself when the handshake fails.
  std::unique_ptr<SOCKS5ClientSocket> socket =
      MakeSocket({Peer::Expect(kGreetNoAuth), Peer::Send(Bytes({5, 0xff})),
                  Peer::Expect(kGreetNoAuth), Peer::Send(Bytes({5, 0})),
                  Peer::Expect(ConnectRequest("example.org", 443)),
                  Peer::Send(kReplyIPv4)},
                 HostPortPair("example.org", 443));
  EXPECT_EQ(RunConnect(socket.get()), ERR_SOCKS_CONNECTION_FAILED);
  EXPECT_EQ(RunConnect(socket.get()), OK) << peer_->failure();
  EXPECT_TRUE(socket->IsConnected());
}

// The Connect callback may destroy the socket, after a failure or a
// success; the socket touches nothing of itself afterwards.
TEST_F(SOCKS5ClientSocketTest, ConnectCallbackMayDestroyTheSocket) {
  for (bool succeed : {false, true}) {
    SCOPED_TRACE(succeed ? "success" : "failure");
    std::unique_ptr<SOCKS5ClientSocket> socket =
        MakeSocket({Peer::Expect(kGreetNoAuth),
                    Peer::Send(succeed ? Bytes({5, 0}) : Bytes({5, 0xff})),
                    Peer::Expect(ConnectRequest("example.org", 443)),
                    Peer::Send(kReplyIPv4)},
                   HostPortPair("example.org", 443));
    LoopCallback done;
    CompletionOnceCallback report = done.callback();
    // The lambda is still running when it destroys the socket, and it reads its captured `report`
    // after that. This needs the socket to have moved the callback out of its own storage before
    // calling it. ERR_IO_PENDING is asserted because a result returned directly would leave the
    // lambda uncalled and WaitForResult with nothing to wait for.
    ASSERT_EQ(socket->Connect([&socket, &report](int result) {
      socket.reset();
      std::move(report)(result);
    }),
              ERR_IO_PENDING);
    EXPECT_EQ(done.WaitForResult(), succeed ? OK : ERR_SOCKS_CONNECTION_FAILED);
    EXPECT_EQ(socket, nullptr);
  }
}

// One-byte lengths cannot carry longer fields: nothing at all is sent.
TEST_F(SOCKS5ClientSocketTest, OverlongFieldsFailBeforeAnythingIsSent) {
  // One byte over the limit: cast to a length byte, 256 would become 0, and the proxy would read
  // the field's text as the next part of the message. The short "user" and "pw" below are not
  // registered as secrets; "user" is part of the word "username" in the expected log line.
  const std::string long_user = Secret("u", 255);  // 256 bytes
  const std::string long_pass = Secret("p", 255);
  struct Case {
    const char* name;
    std::string host;
    ProxyAuth auth;
    std::string log;
  } cases[] = {
      {"host",
       std::string(256, 'h'),
       {},
       "socks5 proxy host size is more than 255, size:256"},
      {"user name",
       "example.org",
       {long_user, "pw"},
       "socks5 proxy username or password size is more than 255, "
       "username len:256,pass len:2"},
      {"password",
       "example.org",
       {"user", long_pass},
       "socks5 proxy username or password size is more than 255, "
       "username len:4,pass len:256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    std::unique_ptr<SOCKS5ClientSocket> socket =
        MakeSocket({Peer::ExpectClose()}, HostPortPair(c.host, 443), c.auth);
    // No IO was started: the failure comes back at once.
    EXPECT_EQ(socket->Connect([](int) { FAIL(); }),
              ERR_SOCKS_CONNECTION_FAILED);
    EXPECT_EQ(writes_, 0);
    EXPECT_EQ(log.CountExact(c.log), 1) << log.All();
    // The order matters: closing the socket satisfies ExpectClose, Finish ends the script, and
    // only then is received() looked at.
    socket.reset();
    peer_->Finish();
    EXPECT_EQ(peer_->received(), "");
    // A prefix of 20 characters is searched for, so a log line that holds only a shortened field
    // is caught too. TearDown looks for the whole value.
    EXPECT_FALSE(log.Contains(long_user.substr(0, 20)));
    EXPECT_FALSE(log.Contains(long_pass.substr(0, 20)));
  }
}

// A destination text the CONNECT request must not carry, or that the proxy
// could read as another address than the library does, fails before any
// byte is sent.
TEST_F(SOCKS5ClientSocketTest,
       RefusedDestinationHostsFailBeforeAnythingIsSent) {
  for (const std::string& host : testing::RefusedHostTexts()) {
    ScopedLogCapture log;
    std::unique_ptr<SOCKS5ClientSocket> socket =
        MakeSocket({Peer::ExpectClose()}, HostPortPair(host, 443));
    EXPECT_EQ(socket->Connect([](int) { FAIL(); }),
              ERR_SOCKS_CONNECTION_FAILED);
    EXPECT_EQ(socket->failure_reason(),
              ProxyFailureReason::kInvalidDestination);
    EXPECT_EQ(writes_, 0);
    EXPECT_TRUE(log.Contains("socks5 proxy destination host refused:"))
        << log.All();
    // Logged with its control bytes escaped: no forged log lines.
    EXPECT_FALSE(log.Contains("\nX-Injected"));
    socket.reset();
    peer_->Finish();
    EXPECT_EQ(peer_->received(), "");
  }
}

// An address literal goes in its canonical text, the one reading of it the
// rest of the library connects to and verifies.
TEST_F(SOCKS5ClientSocketTest, AnIPv6LiteralIsSentInItsCanonicalText) {
  std::unique_ptr<SOCKS5ClientSocket> socket = MakeSocket(
      {Peer::Expect(kGreetNoAuth), Peer::Send(Bytes({5, 0})),
       Peer::Expect(ConnectRequest("::1", 8080)), Peer::Send(kReplyIPv4)},
      HostPortPair("0:0:0:0:0:0:0:1", 8080));
  EXPECT_EQ(RunConnect(socket.get()), OK) << peer_->failure();
}

// A second Connect, or a Read or Write before the handshake is done, gets a
// clear error and puts no byte on the wire; Disconnect closes the proxy
// connection and drops the pending callback.
TEST_F(SOCKS5ClientSocketTest, MisuseGetsAClearErrorAndSendsNothing) {
  std::unique_ptr<SOCKS5ClientSocket> socket =
      MakeSocket({Peer::Expect(kGreetNoAuth), Peer::ExpectClose()},
                 HostPortPair("example.org", 443));
  auto buf = std::make_shared<StringIOBuffer>(std::string("data"));
  EXPECT_EQ(socket->Read(buf, 4, [](int) { FAIL(); }),
            ERR_SOCKET_NOT_CONNECTED);
  EXPECT_EQ(socket->Write(buf, 4, [](int) { FAIL(); }),
            ERR_SOCKET_NOT_CONNECTED);

  // This first Connect stays pending until Disconnect. The refused second one must not replace its
  // callback or disturb it, and none of these lambdas may run, not even with the error that the
  // call returned.
  EXPECT_EQ(socket->Connect([](int) { FAIL(); }), ERR_IO_PENDING);
  EXPECT_EQ(socket->Connect([](int) { FAIL(); }), ERR_UNEXPECTED);
  EXPECT_EQ(socket->Read(buf, 4, [](int) { FAIL(); }),
            ERR_SOCKET_NOT_CONNECTED);
  EXPECT_EQ(socket->Write(buf, 4, [](int) { FAIL(); }),
            ERR_SOCKET_NOT_CONNECTED);
  // The greeting is sent and the reply awaited, never answered.
  for (int i = 0; i < 200 && peer_->received().size() < 3; ++i)
    io_.RunFor(absl::Milliseconds(10));
  // Just the 3 greeting bytes: the refused writes of "data" have not slipped in around them. The
  // loop above waits up to about 2 seconds for the greeting.
  EXPECT_EQ(peer_->received(), kGreetNoAuth);

  // Must drop the callback of the first Connect. If it ran, with whatever result, its FAIL would
  // fail the test.
  socket->Disconnect();
  EXPECT_FALSE(socket->IsConnected());
  for (int i = 0; i < 500 && !peer_->script_done(); ++i)
    io_.RunFor(absl::Milliseconds(10));
  EXPECT_TRUE(peer_->saw_close());
  // Runs the loop a little longer, so that a late callback or a stray byte still shows up before
  // the test ends.
  io_.RunFor(absl::Milliseconds(20));
  EXPECT_EQ(peer_->received(), kGreetNoAuth);
}

}  // namespace
}  // namespace lumo
