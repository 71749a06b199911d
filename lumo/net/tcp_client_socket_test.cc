/*
 * Runs TCPClientSocket over real loopback sockets and checks endpoint fallback, binding,
 * reconnecting, data transfer and which callbacks run. Socket calls are made inside io_.Run, while
 * the test body waits for completions outside it. The tests read locals right after Run, so they
 * rely on the closure having finished by then. TearDown destroys the fixture's sockets the same
 * way and then expects no TCP handle to be left, so a socket kept anywhere else has to be released
 * by its own test.
 */
#include "lumo/net/tcp_client_socket.h"

#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/client_socket_factory.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/tcp_socket_libuv.h"
#include "lumo/net/testing/loopback.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/test_io_thread.h"

namespace lumo {
namespace {

using testing::TestCompletionCallback;
using testing::TestIOThread;

// A real libuv socket that counts how often it is opened, bound and closed.
class CountingTCPSocket : public TCPSocket {
 public:
  // Kept outside the socket, so a test can read the numbers after the client has taken ownership
  // of the transport. `connects` lists the endpoints in the order they were tried.
  struct Counts {
    int opens = 0;
    int binds = 0;
    std::vector<IPEndPoint> connects;
  };
  explicit CountingTCPSocket(Counts* counts) : counts_(counts) {}

  int Open(AddressFamily family) override {
    // Counted before forwarding, so a failed open counts as well; Bind and Connect record in the
    // same way.
    ++counts_->opens;
    return socket_.Open(family);
  }
  int Bind(const IPEndPoint& address) override {
    ++counts_->binds;
    return socket_.Bind(address);
  }
  int Listen(int backlog) override { return socket_.Listen(backlog); }
  int Accept(std::unique_ptr<TCPSocket>* socket, IPEndPoint* address,
             CompletionOnceCallback callback) override {
    return socket_.Accept(socket, address, std::move(callback));
  }
  int Connect(const IPEndPoint& address,
              CompletionOnceCallback callback) override {
    counts_->connects.push_back(address);
    return socket_.Connect(address, std::move(callback));
  }
  bool IsConnected() const override { return socket_.IsConnected(); }
  int Read(std::shared_ptr<IOBuffer> buf, int len,
           CompletionOnceCallback callback) override {
    return socket_.Read(std::move(buf), len, std::move(callback));
  }
  int Write(std::shared_ptr<IOBuffer> buf, int len,
            CompletionOnceCallback callback) override {
    return socket_.Write(std::move(buf), len, std::move(callback));
  }
  bool SetKeepAlive(bool enable, unsigned int delay) override {
    return socket_.SetKeepAlive(enable, delay);
  }
  bool SetNoDelay(bool no_delay) override {
    return socket_.SetNoDelay(no_delay);
  }
  // Leaves counts_ alone: the client is destroyed in TearDown, when the Counts local of the test
  // body is already gone.
  void Close() override { socket_.Close(); }
  bool IsValid() const override { return socket_.IsValid(); }
  int GetSockName(IPEndPoint& address) const override {
    return socket_.GetSockName(address);
  }
  int GetPeerName(IPEndPoint& address) const override {
    return socket_.GetPeerName(address);
  }
  int SetReceiveBufferSize(int size) override {
    return socket_.SetReceiveBufferSize(size);
  }
  int SetSendBufferSize(int size) override {
    return socket_.SetSendBufferSize(size);
  }

 private:
  // Not owned; must stay alive for as long as Open, Bind or Connect can be called.
  Counts* counts_;
  TCPSocketLibuv socket_;
};

class TCPClientSocketTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The sockets belong to the I/O thread, so they are destroyed there and not by the fixture's
    // destructor.
    io_.Run([&] {
      client_.reset();
      listener_.reset();
      accepted_.reset();
      refusers_.clear();
    });
    // Checked after the resets, so a handle that is still open here was leaked by the test or by
    // the client.
    EXPECT_TRUE(testing::WaitForNoTCPHandles(io_));
  }

  // An endpoint that refuses connections: bound, never listening.
  IPEndPoint RefusingEndpoint(const IPAddress& address) {
    IPEndPoint endpoint;
    io_.Run([&] {
      auto socket = std::make_unique<TCPSocketLibuv>();
      ASSERT_EQ(OK, socket->Open(GetAddressFamily(address)));
      // Port 0 lets the system choose a free port, and GetSockName then tells which one it was.
      ASSERT_EQ(OK, socket->Bind(IPEndPoint(address, 0)));
      ASSERT_EQ(OK, socket->GetSockName(endpoint));
      // Kept open until TearDown so that the port stays taken: no other socket can start listening
      // on it, and several refusing endpoints of one address get different ports.
      refusers_.push_back(std::move(socket));
    });
    return endpoint;
  }

  // Listens on a port chosen by the system and returns the endpoint to connect to. The system
  // completes connections into the backlog by itself, so tests that only connect need no Accept.
  // An ASSERT that fails inside the closure leaves only the closure, and the caller then gets a
  // default endpoint.
  IPEndPoint StartListener(const IPAddress& address) {
    IPEndPoint local;
    io_.Run([&] {
      listener_ = std::make_unique<TCPServerSocket>();
      ASSERT_EQ(OK, listener_->Listen(IPEndPoint(address, 0), 16));
      ASSERT_EQ(OK, listener_->GetLocalAddress(&local));
    });
    return local;
  }

  // Declared before the sockets, so it is destroyed after them.
  TestIOThread io_;
  std::unique_ptr<TCPClientSocket> client_;
  std::unique_ptr<TCPServerSocket> listener_;
  // The server's end of the connection, filled in by Accept in the tests that need both ends.
  std::unique_ptr<StreamSocket> accepted_;
  std::vector<std::unique_ptr<TCPSocket>> refusers_;
};

// Runs its tests once per address family: the parameter is false for IPv4 and true for IPv6.
class TCPClientSocketFamilyTest : public TCPClientSocketTest,
                                  public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The IPv4 run is never skipped, as the probe is made only when the parameter is true.
    LUMO_SKIP_UNLESS(!GetParam() || testing::IPv6LoopbackAvailable(io_),
                     "no IPv6 loopback");
  }
  IPAddress loopback() const {
    return GetParam() ? IPAddress::IPv6Localhost() : IPAddress::IPv4Localhost();
  }
};

INSTANTIATE_TEST_SUITE_P(Families, TCPClientSocketFamilyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // Names the runs by family in place of the default index, so a failure
                           // shows which one broke.
                           return info.param ? "IPv6" : "IPv4";
                         });

TEST_P(TCPClientSocketFamilyTest, FallsThroughRefusingAddresses) {
  std::vector<IPEndPoint> addresses = {RefusingEndpoint(loopback()),
                                       RefusingEndpoint(loopback()),
                                       StartListener(loopback())};
  CountingTCPSocket::Counts counts;
  TestCompletionCallback callback;
  // Starts as a failure, so a closure that stops before Connect cannot pass for success.
  int rv = ERR_FAILED;
  io_.Run([&] {
    // The transport passed in has not been opened yet, so the first attempt opens and binds it
    // like the later ones. Port 0 in the bind address lets each attempt get a new local port.
    client_ = TCPClientSocket::CreateFromBoundSocket(
        std::make_unique<CountingTCPSocket>(&counts), addresses,
        IPEndPoint(loopback(), 0));
    rv = client_->Connect(callback.callback());
  });
  ASSERT_EQ(ERR_IO_PENDING, rv);
  EXPECT_EQ(OK, callback.WaitForResult());
  io_.Run([&] {
    EXPECT_TRUE(client_->IsConnected());
    IPEndPoint peer;
    ASSERT_EQ(OK, client_->GetPeerAddress(&peer));
    EXPECT_EQ(addresses[2], peer);
    // Opened for the first attempt, then reopened for each further one, and
    // every attempt was bound to the bind address.
    EXPECT_EQ(3, counts.opens);
    // Three endpoints with one bind each; a client that bound only its first transport would give
    // 1 here.
    EXPECT_EQ(3, counts.binds);
    EXPECT_EQ(addresses, counts.connects);
  });
  // The two refusals stayed inside the client: only the final result reached the callback.
  EXPECT_EQ(1, callback.run_count());
}

TEST_P(TCPClientSocketFamilyTest, AllAddressesRefuse) {
  std::vector<IPEndPoint> addresses = {RefusingEndpoint(loopback()),
                                       RefusingEndpoint(loopback()),
                                       RefusingEndpoint(loopback())};
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    client_ = std::make_unique<TCPClientSocket>(addresses);
    rv = client_->Connect(callback.callback());
  });
  // The last endpoint's refusal is what the caller sees, after the two earlier ones were used up
  // silently.
  EXPECT_EQ(ERR_CONNECTION_REFUSED, callback.GetResult(rv));
  io_.Run([&] { EXPECT_FALSE(client_->IsConnected()); });
}

// The order IPv6, IPv4, IPv4 makes the client change family between the first and second attempt,
// which a transport kept from the first could not do.
TEST_F(TCPClientSocketTest, FallsThroughAcrossFamilies) {
  LUMO_SKIP_UNLESS(testing::IPv6LoopbackAvailable(io_), "no IPv6");
  // Each attempt opens a fresh transport of the endpoint's family.
  std::vector<IPEndPoint> addresses = {
      RefusingEndpoint(IPAddress::IPv6Localhost()),
      RefusingEndpoint(IPAddress::IPv4Localhost()),
      StartListener(IPAddress::IPv4Localhost())};
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    client_ = std::make_unique<TCPClientSocket>(addresses);
    rv = client_->Connect(callback.callback());
  });
  ASSERT_EQ(OK, callback.GetResult(rv));
  io_.Run([&] {
    IPEndPoint peer;
    ASSERT_EQ(OK, client_->GetPeerAddress(&peer));
    EXPECT_EQ(addresses[2], peer);
  });
}

TEST_F(TCPClientSocketTest, ConnectWhilePendingKeepsFirstCallback) {
  IPEndPoint server = StartListener(IPAddress::IPv4Localhost());
  TestCompletionCallback first;
  TestCompletionCallback second;
  io_.Run([&] {
    client_ =
        std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{server});
    EXPECT_EQ(ERR_IO_PENDING, client_->Connect(first.callback()));
    // Made in the same closure as the first call, so the pending connect cannot complete in
    // between. The transport is valid and the index is 0, hence OK, and `second` is dropped.
    EXPECT_EQ(OK, client_->Connect(second.callback()));
  });
  EXPECT_EQ(OK, first.WaitForResult());
  io_.Run([&] {
    // Connected: another Connect is OK at once.
    TestCompletionCallback third;
    // `third` goes out of scope with this closure, which works because a Connect that returns OK
    // does not keep its callback.
    EXPECT_EQ(OK, client_->Connect(third.callback()));
  });
  // Gives a wrongly kept second callback time to run before the counts are checked.
  testing::SleepFor(absl::Milliseconds(50));
  EXPECT_EQ(1, first.run_count());
  EXPECT_EQ(0, second.run_count());
}

TEST_F(TCPClientSocketTest, BindThenConnect) {
  // 127.0.0.2 is loopback too, so the server can see which source was used.
  const IPAddress source(127, 0, 0, 2);
  // The refusing endpoint comes first on purpose. Its attempt uses the transport that Bind opened,
  // while the second runs on a reopened one, so the source address survives only if DoConnect
  // binds again.
  std::vector<IPEndPoint> addresses = {
      RefusingEndpoint(IPAddress::IPv4Localhost()),
      StartListener(IPAddress::IPv4Localhost())};
  TestCompletionCallback connect_callback;
  TestCompletionCallback accept_callback;
  int connect_rv = ERR_FAILED;
  int accept_rv = ERR_FAILED;
  IPEndPoint accepted_peer;
  io_.Run([&] {
    client_ = std::make_unique<TCPClientSocket>(addresses);
    ASSERT_EQ(OK, client_->Bind(IPEndPoint(source, 0)));
    IPEndPoint local;
    ASSERT_EQ(OK, client_->GetLocalAddress(&local));
    // Only the address is compared, because the port was requested as 0 and chosen by the system.
    EXPECT_EQ(source, local.address());
    // A second bind address is refused.
    EXPECT_EQ(ERR_UNEXPECTED, client_->Bind(IPEndPoint(source, 0)));
    connect_rv = client_->Connect(connect_callback.callback());
    accept_rv = listener_->Accept(&accepted_, accept_callback.callback(),
                                  &accepted_peer);
  });
  ASSERT_EQ(OK, connect_callback.GetResult(connect_rv));
  ASSERT_EQ(OK, accept_callback.GetResult(accept_rv));
  io_.Run([&] {
    IPEndPoint local;
    ASSERT_EQ(OK, client_->GetLocalAddress(&local));
    EXPECT_EQ(source, local.address());
    // Compares the port too: the server saw the very endpoint that the client reports as its own.
    EXPECT_EQ(local, accepted_peer);
  });
}

TEST_F(TCPClientSocketTest, BindAndLocalAddressByState) {
  IPEndPoint server = StartListener(IPAddress::IPv4Localhost());
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    client_ =
        std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{server});
    IPEndPoint local;
    // No Bind and no Connect yet, so there is neither an open transport nor a bind address to
    // report.
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, client_->GetLocalAddress(&local));
    rv = client_->Connect(callback.callback());
    // A connection has been started.
    EXPECT_EQ(ERR_UNEXPECTED,
              client_->Bind(IPEndPoint(IPAddress::IPv4Localhost(), 0)));
  });
  ASSERT_EQ(OK, callback.GetResult(rv));
  io_.Run([&] {
    client_->Disconnect();
    EXPECT_FALSE(client_->IsConnected());
    IPEndPoint local;
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, client_->GetLocalAddress(&local));
    // Disconnect has put the index back to -1, so the Bind that was refused above is accepted now.
    EXPECT_EQ(OK, client_->Bind(IPEndPoint(IPAddress::IPv4Localhost(), 0)));
  });
}

TEST_F(TCPClientSocketTest, ReconnectAfterDisconnect) {
  IPEndPoint server = StartListener(IPAddress::IPv4Localhost());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      // Only round 0 creates the client. Round 1 connects the same object again, which shows that
      // Disconnect keeps the address list and resets the index.
      if (!client_) {
        client_ =
            std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{server});
      }
      rv = client_->Connect(callback.callback());
    });
    ASSERT_EQ(OK, callback.GetResult(rv));
    io_.Run([&] {
      EXPECT_TRUE(client_->IsConnected());
      client_->Disconnect();
    });
  }
}

TEST_F(TCPClientSocketTest, EmptyAddressList) {
  TestCompletionCallback callback;
  io_.Run([&] {
    client_ = std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{});
    // Refused before the state loop starts, so there is no transport to open and no callback to
    // keep.
    EXPECT_EQ(ERR_UNEXPECTED, client_->Connect(callback.callback()));
    EXPECT_FALSE(client_->IsConnected());
  });
  EXPECT_EQ(0, callback.run_count());
}

TEST_F(TCPClientSocketTest, ReadWriteBeforeConnect) {
  TestCompletionCallback callback;
  io_.Run([&] {
    // Connect is never called, so nothing is sent to this endpoint; the list just has to hold
    // something.
    client_ = std::make_unique<TCPClientSocket>(
        std::vector<IPEndPoint>{IPEndPoint(IPAddress::IPv4Localhost(), 9)});
    auto buf = std::make_shared<IOBufferWithSize>(4);
    // The error comes from the unopened transport and is returned directly, so the client stores
    // no callback and the run count stays 0.
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED,
              client_->Read(buf, 4, callback.callback()));
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED,
              client_->Write(buf, 4, callback.callback()));
    EXPECT_FALSE(client_->SetNoDelay(true));
  });
  EXPECT_EQ(0, callback.run_count());
}

TEST_F(TCPClientSocketTest, ReadAndWriteThroughTheTransport) {
  IPEndPoint server = StartListener(IPAddress::IPv4Localhost());
  TestCompletionCallback connect_callback;
  TestCompletionCallback accept_callback;
  int connect_rv = ERR_FAILED;
  int accept_rv = ERR_FAILED;
  io_.Run([&] {
    client_ =
        std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{server});
    connect_rv = client_->Connect(connect_callback.callback());
    accept_rv = listener_->Accept(&accepted_, accept_callback.callback());
  });
  ASSERT_EQ(OK, connect_callback.GetResult(connect_rv));
  ASSERT_EQ(OK, accept_callback.GetResult(accept_rv));

  TestCompletionCallback write_callback;
  TestCompletionCallback read_callback;
  auto read_buf = std::make_shared<IOBufferWithSize>(16);
  int write_rv = ERR_FAILED;
  int read_rv = ERR_FAILED;
  io_.Run([&] {
    EXPECT_TRUE(client_->SetNoDelay(true));
    // The read is started before the write and offers 16 bytes. It completes with the 4 that
    // arrive and does not wait for a full buffer.
    read_rv = accepted_->Read(read_buf, 16, read_callback.callback());
    write_rv = client_->Write(std::make_shared<StringIOBuffer>("ping"), 4,
                              write_callback.callback());
  });
  EXPECT_EQ(4, write_callback.GetResult(write_rv));
  EXPECT_EQ(4, read_callback.GetResult(read_rv));
  // The length is given because the received bytes carry no terminating null.
  io_.Run([&] { EXPECT_EQ("ping", std::string(read_buf->data(), 4)); });
}

TEST_F(TCPClientSocketTest, DefaultFactoryMakesTCPClientSockets) {
  ClientSocketFactory* factory = ClientSocketFactory::GetDefaultFactory();
  ASSERT_NE(nullptr, factory);
  // Repeated calls return the same factory object.
  EXPECT_EQ(factory, ClientSocketFactory::GetDefaultFactory());

  IPEndPoint server = StartListener(IPAddress::IPv4Localhost());
  std::unique_ptr<TransportClientSocket> socket;
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    socket = factory->CreateTransportClientSocket({server});
    // The factory returns the interface type, so the cast is what shows the concrete class.
    ASSERT_NE(nullptr, dynamic_cast<TCPClientSocket*>(socket.get()));
    rv = socket->Connect(callback.callback());
  });
  EXPECT_EQ(OK, callback.GetResult(rv));
  io_.Run([&] {
    EXPECT_TRUE(socket->IsConnected());
    // A local of the test body is not covered by TearDown's resets, so it is destroyed here, on
    // the I/O thread and before the handle check.
    socket.reset();
  });
}

}  // namespace
}  // namespace lumo
