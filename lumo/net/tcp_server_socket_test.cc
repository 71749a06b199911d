/*
 * Tests TCPServerSocket over real loopback connections, with the sockets living on the thread of a
 * TestIOThread. The fixture's Listen starts server_ on a system-chosen port, ConnectClient
 * connects a client and returns its endpoint, and several tests compare that endpoint with the
 * peer Accept reports. Calls on these sockets go through io_.Run, while waits for a result stay
 * outside it so that the loop can deliver the completion. Accepted sockets are moved into
 * accepted_, so TearDown destroys them on the IO thread.
 */
#include "lumo/net/tcp_server_socket.h"

#include <uv.h>

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/sockaddr_storage.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/tcp_socket_libuv.h"
#include "lumo/net/testing/loopback.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/test_io_thread.h"
#include "lumo/task/current_thread.h"

namespace lumo {
namespace {

using testing::TestCompletionCallback;
using testing::TestIOThread;

class TCPServerSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Closing a transport registers its handle with CurrentIOThread, so the sockets have to be
    // destroyed here rather than by the fixture's destructor on the test thread.
    io_.Run([&] {
      server_.reset();
      clients_.clear();
      accepted_.clear();
    });
    // uv_close finishes on a later loop turn, so the check waits; a handle that never closes fails
    // the test that left it behind.
    EXPECT_TRUE(testing::WaitForNoTCPHandles(io_));
  }

  IPEndPoint Listen(const IPAddress& address) {
    IPEndPoint local;
    io_.Run([&] {
      server_ = std::make_unique<TCPServerSocket>();
      // Port 0 lets the system choose a free port, which GetLocalAddress then reads back. A failed
      // ASSERT leaves only this lambda, so the caller would get an empty endpoint.
      ASSERT_EQ(OK, server_->Listen(IPEndPoint(address, 0), 16));
      ASSERT_EQ(OK, server_->GetLocalAddress(&local));
    });
    return local;
  }

  // Connects a new client to `server` and returns its local endpoint.
  IPEndPoint ConnectClient(const IPEndPoint& server) {
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      clients_.push_back(
          std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{server}));
      rv = clients_.back()->Connect(callback.callback());
    });
    // Connect succeeds as soon as the kernel finishes the handshake, so no Accept has to be
    // waiting on the server.
    EXPECT_EQ(OK, callback.GetResult(rv));
    IPEndPoint local;
    io_.Run([&] { clients_.back()->GetLocalAddress(&local); });
    return local;
  }

  TestIOThread io_;
  std::unique_ptr<TCPServerSocket> server_;
  std::vector<std::unique_ptr<StreamSocket>> clients_;
  std::vector<std::unique_ptr<StreamSocket>> accepted_;
};

TEST_F(TCPServerSocketTest, ListenWithAddressAndPort) {
  struct Case {
    const char* address;
    int want;
  };
  // A host name is not resolved and a five-part number is not an IPv4 literal, so both give
  // ERR_ADDRESS_INVALID.
  const Case cases[] = {
      {"127.0.0.1", OK},
      {"localhost", ERR_ADDRESS_INVALID},
      {"", ERR_ADDRESS_INVALID},
      {"127.0.0.1.5", ERR_ADDRESS_INVALID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    io_.Run([&] {
      auto* transport = new TCPSocketLibuv();
      TCPServerSocket server{std::unique_ptr<TCPSocket>(transport)};
      EXPECT_EQ(c.want, server.ListenWithAddressAndPort(c.address, 0, 4));
      // Text that is not a literal never reaches the transport.
      EXPECT_EQ(c.want == OK, transport->IsValid());
    });
  }
}

TEST_F(TCPServerSocketTest, ListenOnIPv6Literal) {
  LUMO_SKIP_UNLESS(testing::IPv6LoopbackAvailable(io_), "no IPv6");
  io_.Run([&] {
    server_ = std::make_unique<TCPServerSocket>();
    ASSERT_EQ(OK, server_->ListenWithAddressAndPort("::1", 0, 4));
    IPEndPoint local;
    ASSERT_EQ(OK, server_->GetLocalAddress(&local));
    EXPECT_EQ(IPAddress::IPv6Localhost(), local.address());
    EXPECT_NE(0, local.port());
  });
}

TEST_F(TCPServerSocketTest, ListenOnPortInUseLeavesTransportClosed) {
  IPEndPoint local = Listen(IPAddress::IPv4Localhost());
  io_.Run([&] {
    auto* transport = new TCPSocketLibuv();
    TCPServerSocket other{std::unique_ptr<TCPSocket>(transport)};
    // Whether bind or listen reports the clash, TCPServerSocket::Listen closes the transport it
    // opened, so IsValid is false.
    EXPECT_EQ(ERR_ADDRESS_IN_USE, other.Listen(local, 4));
    EXPECT_FALSE(transport->IsValid());
  });
}

TEST_F(TCPServerSocketTest, SecondAcceptWhilePending) {
  IPEndPoint local = Listen(IPAddress::IPv4Localhost());
  TestCompletionCallback first;
  TestCompletionCallback second;
  std::unique_ptr<StreamSocket> first_socket;
  std::unique_ptr<StreamSocket> second_socket;
  IPEndPoint first_peer;
  io_.Run([&] {
    // No client has connected yet, so this accept has to wait and the next one meets
    // pending_accept_.
    EXPECT_EQ(ERR_IO_PENDING,
              server_->Accept(&first_socket, first.callback(), &first_peer));
    EXPECT_EQ(ERR_UNEXPECTED,
              server_->Accept(&second_socket, second.callback()));
  });
  IPEndPoint client = ConnectClient(local);
  EXPECT_EQ(OK, first.WaitForResult());
  io_.Run([&] {
    ASSERT_TRUE(first_socket);
    EXPECT_EQ(client, first_peer);
    EXPECT_FALSE(second_socket);
    accepted_.push_back(std::move(first_socket));
  });
  EXPECT_EQ(0, second.run_count());
}

TEST_F(TCPServerSocketTest, ClientBeforeAcceptCompletesAtOnce) {
  IPEndPoint local = Listen(IPAddress::IPv4Localhost());
  IPEndPoint client = ConnectClient(local);
  // Give the server's loop time to take the connection from the kernel.
  testing::SleepFor(absl::Milliseconds(500));
  io_.Run([&] {
    std::unique_ptr<StreamSocket> socket;
    IPEndPoint peer;
    TestCompletionCallback unused;
    // With no Accept waiting, OnConnection has only marked the connection as held; AcceptOne now
    // takes it with uv_accept, so the result is OK from the call itself and the callback stays
    // unrun.
    ASSERT_EQ(OK, server_->Accept(&socket, unused.callback(), &peer));
    ASSERT_NE(nullptr, dynamic_cast<TCPClientSocket*>(socket.get()));
    EXPECT_EQ(client, peer);
    EXPECT_TRUE(socket->IsConnected());
    EXPECT_EQ(OK, socket->Connect(unused.callback()));
    IPEndPoint socket_peer;
    ASSERT_EQ(OK, socket->GetPeerAddress(&socket_peer));
    EXPECT_EQ(peer, socket_peer);
    IPEndPoint socket_local;
    ASSERT_EQ(OK, socket->GetLocalAddress(&socket_local));
    // The listener is bound to the loopback address itself, not a wildcard, so the accepted
    // socket's local endpoint equals the listener's, port included.
    EXPECT_EQ(local, socket_local);
    accepted_.push_back(std::move(socket));
  });
}

// Connects a raw libuv client to `server` on the calling IO thread and
// resets the connection as soon as it is established; `callback` runs once
// the reset has been sent.
void ConnectAndReset(const IPEndPoint& server,
                     CompletionOnceCallback callback) {
  // Lives on the heap because libuv uses the handle and the connect request after ConnectAndReset
  // has returned.
  struct Client {
    uv_tcp_t tcp;
    uv_connect_t connect;
    CompletionOnceCallback callback;
  };
  auto* client = new Client();
  client->callback = std::move(callback);
  uv_tcp_init(CurrentIOThread::Get().GetUVLoop(), &client->tcp);
  client->tcp.data = client;
  SockaddrStorage storage;
  ASSERT_TRUE(server.ToSockAddr(storage.addr, &storage.addr_len));
  uv_tcp_connect(&client->connect, &client->tcp, storage.addr,
                 [](uv_connect_t* req, int status) {
                   auto* client = static_cast<Client*>(req->handle->data);
                   ASSERT_EQ(0, status);
                   // Sends a reset instead of an orderly end of stream, which can make the peer
                   // address unreadable on the server's side.
                   uv_tcp_close_reset(&client->tcp, [](uv_handle_t* handle) {
                     auto* client = static_cast<Client*>(handle->data);
                     std::move(client->callback)(OK);
                     // libuv is finished with the handle only once its close callback runs, so the
                     // memory is freed here and no earlier.
                     delete client;
                   });
                 });
}

// A connection whose peer is gone before Accept cannot tell its peer; Accept
// must not report the previous connection's address for it.
TEST_F(TCPServerSocketTest, AcceptOfResetConnectionReportsNoStalePeer) {
  IPEndPoint local = Listen(IPAddress::IPv4Localhost());
  // Accepted first so that accepted_address_ holds a real peer, the value that must not leak into
  // the next accept.
  IPEndPoint first_client = ConnectClient(local);
  {
    TestCompletionCallback callback;
    std::unique_ptr<StreamSocket> socket;
    IPEndPoint peer;
    int rv = ERR_FAILED;
    io_.Run([&] { rv = server_->Accept(&socket, callback.callback(), &peer); });
    ASSERT_EQ(OK, callback.GetResult(rv));
    EXPECT_EQ(first_client, peer);
    io_.Run([&] { accepted_.push_back(std::move(socket)); });
  }

  TestCompletionCallback reset;
  io_.Run([&] { ConnectAndReset(local, reset.callback()); });
  ASSERT_EQ(OK, reset.WaitForResult());
  // Time for the listener's loop to notice the connection and for the reset to reach it before
  // Accept asks for the peer.
  testing::SleepFor(absl::Milliseconds(50));

  TestCompletionCallback callback;
  std::unique_ptr<StreamSocket> socket;
  IPEndPoint peer;
  int rv = ERR_FAILED;
  io_.Run([&] { rv = server_->Accept(&socket, callback.callback(), &peer); });
  rv = callback.GetResult(rv);
  // Both outcomes are allowed, since it depends on the system whether the peer of a reset
  // connection can still be read.
  if (rv == OK) {
    // Handed out after all: then with its own, not the first client's, peer.
    EXPECT_NE(first_client, peer);
  } else {
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, rv) << ErrorToShortString(rv);
    EXPECT_EQ(IPEndPoint(), peer);
  }
  io_.Run([&] {
    if (socket) accepted_.push_back(std::move(socket));
  });

  // The listener goes on serving.
  IPEndPoint third_client = ConnectClient(local);
  TestCompletionCallback third;
  std::unique_ptr<StreamSocket> third_socket;
  IPEndPoint third_peer;
  io_.Run([&] {
    rv = server_->Accept(&third_socket, third.callback(), &third_peer);
  });
  ASSERT_EQ(OK, third.GetResult(rv));
  EXPECT_EQ(third_client, third_peer);
  io_.Run([&] { accepted_.push_back(std::move(third_socket)); });
}

TEST_F(TCPServerSocketTest, AcceptWithoutAddressPointer) {
  IPEndPoint local = Listen(IPAddress::IPv4Localhost());
  TestCompletionCallback callback;
  std::unique_ptr<StreamSocket> socket;
  int rv = ERR_FAILED;
  io_.Run([&] { rv = server_->Accept(&socket, callback.callback()); });
  IPEndPoint client = ConnectClient(local);
  ASSERT_EQ(OK, callback.GetResult(rv));
  io_.Run([&] {
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->IsConnected());
    IPEndPoint peer;
    ASSERT_EQ(OK, socket->GetPeerAddress(&peer));
    // Leaving out the pointer only skips the copy to the caller; the accepted socket still knows
    // its peer.
    EXPECT_EQ(client, peer);
    accepted_.push_back(std::move(socket));
  });
}

TEST_F(TCPServerSocketTest, BaseAcceptEmptiesTheAddress) {
  // ServerSocket's own three-argument Accept, for servers that implement
  // only the two-argument one.
  class TwoArgumentServer : public ServerSocket {
   public:
    int Listen(const IPEndPoint&, int) override { return OK; }
    int GetLocalAddress(IPEndPoint*) const override { return OK; }
    using ServerSocket::Accept;
    int Accept(std::unique_ptr<StreamSocket>*,
               CompletionOnceCallback) override {
      return ERR_IO_PENDING;
    }
  };
  TwoArgumentServer server;
  // Starts with a real endpoint so that the emptying by the base Accept can be seen.
  IPEndPoint address(IPAddress::IPv4Localhost(), 80);
  std::unique_ptr<StreamSocket> socket;
  EXPECT_EQ(ERR_IO_PENDING, server.Accept(&socket, nullptr, &address));
  EXPECT_EQ(IPEndPoint(), address);
}

TEST_F(TCPServerSocketTest, DestroyWithAcceptPending) {
  Listen(IPAddress::IPv4Localhost());
  TestCompletionCallback callback;
  std::unique_ptr<StreamSocket> socket;
  io_.Run([&] {
    EXPECT_EQ(ERR_IO_PENDING, server_->Accept(&socket, callback.callback()));
    // Destroying the server in the same Run leaves the loop no chance to complete the accept in
    // between. Closing the transport clears the stored callback.
    server_.reset();
  });
  testing::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(0, callback.run_count());
}

}  // namespace
}  // namespace lumo
