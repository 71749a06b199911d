#include "lumo/net/tcp_socket_libuv.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/testing/loopback.h"
#include "lumo/net/testing/no_delay.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/test_io_thread.h"

namespace lumo {
namespace {

using testing::TestCompletionCallback;
using testing::TestIOThread;

enum class Family { kIPv4, kIPv6 };

IPAddress Loopback(Family family) {
  return family == Family::kIPv4 ? IPAddress::IPv4Localhost()
                                 : IPAddress::IPv6Localhost();
}

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
  return info.param == Family::kIPv4 ? "IPv4" : "IPv6";
}

std::shared_ptr<IOBuffer> BufferWith(const std::string& text) {
  return std::make_shared<StringIOBuffer>(text);
}

// Everything here is created, used and destroyed on `io_`; the test body
// waits for results on the main thread.
class TCPSocketLibuvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The sockets have to go on the thread that runs their loop, and before `io_` itself is
    // destroyed.
    io_.Run([&] {
      listener_.reset();
      client_.reset();
      accepted_.reset();
      extra_.clear();
    });
    // libuv closes a handle over later turns of the loop, so destroying the sockets does not
    // finish the job. Waiting here makes a handle that is never closed fail the test that left it.
    EXPECT_TRUE(testing::WaitForNoTCPHandles(io_));
  }

  // Opens, binds and starts `listener_` on `address` with a system-chosen
  // port; returns the endpoint it listens on.
  IPEndPoint StartListener(const IPAddress& address) {
    IPEndPoint local;
    // The ASSERTs need a function returning void, which the lambda is. A failing one leaves only
    // the lambda, and `local` is still returned, so callers see the failure through the test's
    // state and not through the result.
    io_.Run([&] {
      listener_ = std::make_unique<TCPSocketLibuv>();
      ASSERT_EQ(OK, listener_->Open(GetAddressFamily(address)));
      ASSERT_EQ(OK, listener_->Bind(IPEndPoint(address, 0)));
      ASSERT_EQ(OK, listener_->Listen(16));
      ASSERT_EQ(OK, listener_->GetSockName(local));
    });
    return local;
  }

  // Connects `client_` to a new listener on `address` and accepts it into
  // `accepted_`; `peer` receives the address Accept reported.
  void Connect(const IPAddress& address, IPEndPoint* peer = nullptr) {
    IPEndPoint local = StartListener(address);
    TestCompletionCallback connect_callback;
    TestCompletionCallback accept_callback;
    int connect_rv = ERR_FAILED;
    int accept_rv = ERR_FAILED;
    // Connect and Accept are started in one task. Whether the connection is already waiting when
    // Accept runs depends on timing, so `accept_rv` may be OK or ERR_IO_PENDING, and GetResult
    // below takes either.
    io_.Run([&] {
      client_ = std::make_unique<TCPSocketLibuv>();
      ASSERT_EQ(OK, client_->Open(GetAddressFamily(address)));
      connect_rv = client_->Connect(local, connect_callback.callback());
      accept_rv = listener_->Accept(&accepted_, &accepted_peer_,
                                    accept_callback.callback());
    });
    ASSERT_EQ(ERR_IO_PENDING, connect_rv);
    ASSERT_EQ(OK, connect_callback.WaitForResult());
    ASSERT_EQ(OK, accept_callback.GetResult(accept_rv));
    if (peer) *peer = accepted_peer_;
  }

  // Reads exactly `len` bytes from `socket` (on the IO thread).
  std::string ReadExactly(TCPSocket* socket, int len) {
    std::string out;
    auto buf = std::make_shared<IOBufferWithSize>(len);
    while (static_cast<int>(out.size()) < len) {
      TestCompletionCallback callback;
      int rv = ERR_FAILED;
      // TCP keeps no message boundaries, so one read may bring only part. With `len` 11 and 4
      // bytes received, the next read asks for 7, which also keeps it from taking bytes that
      // belong to a later call.
      int want = len - static_cast<int>(out.size());
      io_.Run([&] { rv = socket->Read(buf, want, callback.callback()); });
      rv = callback.GetResult(rv);
      // End of stream (0) or an error ends the loop early. The caller then gets a shorter string,
      // and its comparison with the expected text fails instead of the test hanging.
      if (rv <= 0) break;
      // Each read fills `buf` from its start again, so the bytes are copied out before the next
      // one begins.
      out.append(buf->data(), rv);
    }
    return out;
  }

  int WriteAll(TCPSocket* socket, const std::string& data) {
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      rv = socket->Write(BufferWith(data), static_cast<int>(data.size()),
                         callback.callback());
    });
    // Write reports the full length either at once or through the callback, never a partial count,
    // so one call is enough here. An error comes back as a negative value.
    return callback.GetResult(rv);
  }

  // Declared before the sockets and therefore destroyed after them.
  TestIOThread io_;
  std::unique_ptr<TCPSocketLibuv> listener_;
  std::unique_ptr<TCPSocketLibuv> client_;
  std::unique_ptr<TCPSocket> accepted_;
  IPEndPoint accepted_peer_;
  std::vector<std::unique_ptr<TCPSocket>> extra_;
};

class TCPSocketLibuvLoopbackTest
    : public TCPSocketLibuvTest,
      public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    LUMO_SKIP_UNLESS(
        GetParam() != Family::kIPv6 || testing::IPv6LoopbackAvailable(io_),
        "no IPv6 loopback");
  }
  IPAddress address() const { return Loopback(GetParam()); }
};

// Each TEST_P of this fixture runs once per family, with the family as suffix:
// ConnectAcceptReadWrite/IPv4 and ConnectAcceptReadWrite/IPv6.
INSTANTIATE_TEST_SUITE_P(Families, TCPSocketLibuvLoopbackTest,
                         ::testing::Values(Family::kIPv4, Family::kIPv6),
                         FamilyName);

TEST_P(TCPSocketLibuvLoopbackTest, ConnectAcceptReadWrite) {
  IPEndPoint peer;
  // An ASSERT that fails inside Connect does not end this test by itself. The wrapper does, before
  // the lines below use sockets that may be null.
  ASSERT_NO_FATAL_FAILURE(Connect(address(), &peer));

  io_.Run([&] {
    EXPECT_TRUE(client_->IsConnected());
    EXPECT_TRUE(accepted_->IsConnected());
    IPEndPoint client_local, client_remote, accepted_local, accepted_remote;
    ASSERT_EQ(OK, client_->GetSockName(client_local));
    ASSERT_EQ(OK, client_->GetPeerName(client_remote));
    ASSERT_EQ(OK, accepted_->GetSockName(accepted_local));
    ASSERT_EQ(OK, accepted_->GetPeerName(accepted_remote));
    // Three views of the client's end have to agree: its own local name, the address Accept
    // reported, and the accepted socket's remote name. The listener's end is checked the other way
    // round.
    EXPECT_EQ(client_local, peer);
    EXPECT_EQ(accepted_remote, peer);
    EXPECT_EQ(client_remote, accepted_local);
    EXPECT_EQ(address(), client_remote.address());
  });

  EXPECT_EQ(11, WriteAll(client_.get(), "hello world"));
  EXPECT_EQ("hello world", ReadExactly(accepted_.get(), 11));
  EXPECT_EQ(5, WriteAll(accepted_.get(), "reply"));
  EXPECT_EQ("reply", ReadExactly(client_.get(), 5));
}

TEST_P(TCPSocketLibuvLoopbackTest, PeerCloseGivesReadOfZero) {
  ASSERT_NO_FATAL_FAILURE(Connect(address()));
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  auto buf = std::make_shared<IOBufferWithSize>(16);
  // The read is pending before the peer closes, so this covers end of stream arriving at a waiting
  // read. The client has nothing unread, so its close ends the stream in order and does not reset
  // it.
  io_.Run([&] { rv = accepted_->Read(buf, 16, callback.callback()); });
  ASSERT_EQ(ERR_IO_PENDING, rv);
  io_.Run([&] { client_->Close(); });
  EXPECT_EQ(0, callback.WaitForResult());
  // End of stream leaves the socket connected until it is closed.
  io_.Run([&] { EXPECT_TRUE(accepted_->IsConnected()); });
}

TEST_P(TCPSocketLibuvLoopbackTest, ReadFromReadCallbackCompletes) {
  ASSERT_NO_FATAL_FAILURE(Connect(address()));
  TestCompletionCallback first;
  TestCompletionCallback second;
  // Both reads share this one-byte buffer. The callback has to save the first byte before it
  // starts the second read, which will overwrite it.
  auto buf = std::make_shared<IOBufferWithSize>(1);
  std::string received;
  io_.Run([&] {
    int rv = accepted_->Read(buf, 1, [&](int result) {
      received.append(buf->data(), result > 0 ? result : 0);
      // Started while the first read's callback is still on the stack. The socket must have
      // finished with the first read by then, or this one would be refused with ERR_UNEXPECTED as
      // overlapping.
      int again = accepted_->Read(buf, 1, [&](int result2) {
        if (result2 > 0) received.append(buf->data(), result2);
        std::move(second.callback())(result2);
      });
      std::move(first.callback())(result);
      EXPECT_EQ(ERR_IO_PENDING, again);
    });
    EXPECT_EQ(ERR_IO_PENDING, rv);
  });
  ASSERT_EQ(1, WriteAll(client_.get(), "a"));
  EXPECT_EQ(1, first.WaitForResult());
  ASSERT_EQ(1, WriteAll(client_.get(), "b"));
  EXPECT_EQ(1, second.WaitForResult());
  // The callbacks change `received` on the IO thread, so it is looked at there, after the callback
  // that signalled the result has returned.
  io_.Run([&] { EXPECT_EQ("ab", received); });
}

TEST_P(TCPSocketLibuvLoopbackTest, CloseWithReadAndWriteInFlight) {
  ASSERT_NO_FATAL_FAILURE(Connect(address()));
  TestCompletionCallback read_callback;
  TestCompletionCallback write_callback;
  // Far more than the kernel buffers hold while the peer does not read.
  const int kLen = 32 * 1024 * 1024;
  io_.Run([&] {
    auto big = std::make_shared<IOBufferWithSize>(kLen);
    std::memset(big->data(), 'x', kLen);
    // The buffer is moved in and the test keeps no reference, so from here on the socket's side
    // alone keeps the 32 MiB alive while libuv still writes from them, also past Close. The read
    // buffer below is handed over in the same way.
    EXPECT_EQ(ERR_IO_PENDING,
              client_->Write(std::move(big), kLen, write_callback.callback()));
    EXPECT_EQ(ERR_IO_PENDING,
              client_->Read(std::make_shared<IOBufferWithSize>(64), 64,
                            read_callback.callback()));
  });
  // Lets the loop write until the kernel's buffers are full, so Close meets a write that is partly
  // done.
  testing::SleepFor(absl::Milliseconds(50));
  io_.Run([&] {
    client_->Close();
    EXPECT_FALSE(client_->IsValid());
    EXPECT_FALSE(client_->IsConnected());
  });
  // Let libuv finish the close (and the cancelled write) before looking.
  io_.Run([&] { client_.reset(); });
  // A callback that wrongly survived the close would run on one of the next turns of the loop. The
  // counts are read after that time, when 0 means dropped and not just late.
  testing::SleepFor(absl::Milliseconds(100));
  EXPECT_EQ(0, read_callback.run_count());
  EXPECT_EQ(0, write_callback.run_count());
}

TEST_P(TCPSocketLibuvLoopbackTest, DestroyWithConnectInFlight) {
  IPEndPoint local = StartListener(address());
  TestCompletionCallback callback;
  io_.Run([&] {
    // Local to the lambda, so the destructor runs on the IO thread as soon as the task ends, with
    // no explicit Close before it.
    auto socket = std::make_unique<TCPSocketLibuv>();
    ASSERT_EQ(OK, socket->Open(GetAddressFamily(address())));
    ASSERT_EQ(ERR_IO_PENDING, socket->Connect(local, callback.callback()));
    // Destroyed while libuv still holds the connect request.
  });
  testing::SleepFor(absl::Milliseconds(100));
  EXPECT_EQ(0, callback.run_count());
}

TEST_P(TCPSocketLibuvLoopbackTest, TwoConnectionsQueuedBeforeAccept) {
  IPEndPoint local = StartListener(address());
  std::set<IPEndPoint> client_addresses;
  for (int i = 0; i < 2; ++i) {
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      auto socket = std::make_unique<TCPSocketLibuv>();
      socket->Open(GetAddressFamily(address()));
      rv = socket->Connect(local, callback.callback());
      // The socket has to outlive the lambda: destroying it here would drop the connect, and its
      // callback would never run.
      extra_.push_back(std::move(socket));
    });
    // Succeeds although nobody has called Accept yet, because the kernel completes the handshake
    // for connections within the listener's backlog.
    ASSERT_EQ(OK, callback.GetResult(rv));
    io_.Run([&] {
      IPEndPoint name;
      ASSERT_EQ(OK, extra_.back()->GetSockName(name));
      client_addresses.insert(name);
    });
  }
  // Give the listener's loop time to take both connections from the kernel.
  testing::SleepFor(absl::Milliseconds(500));

  TestCompletionCallback third_callback;
  int third_rv = ERR_FAILED;
  std::unique_ptr<TCPSocket> third;
  IPEndPoint third_peer;
  io_.Run([&] {
    std::set<IPEndPoint> accepted_peers;
    for (int i = 0; i < 2; ++i) {
      std::unique_ptr<TCPSocket> socket;
      IPEndPoint peer;
      TestCompletionCallback unused;
      // The result must be OK at once, since both connections are already there. One may be held
      // by libuv and the other still in the kernel's queue, so the two calls can take different
      // paths to the same result.
      ASSERT_EQ(OK, listener_->Accept(&socket, &peer, unused.callback()));
      ASSERT_TRUE(socket);
      EXPECT_TRUE(socket->IsConnected());
      accepted_peers.insert(peer);
      extra_.push_back(std::move(socket));
    }
    // Compared as sets, so the test checks that each client was accepted exactly once without
    // relying on the order of the queue.
    EXPECT_EQ(client_addresses, accepted_peers);
    // With both connections taken, this one has to wait. The output pointers refer to variables of
    // the test body, which outlive the lambda, because they are filled in later when `client_`
    // connects.
    third_rv =
        listener_->Accept(&third, &third_peer, third_callback.callback());
  });
  ASSERT_EQ(ERR_IO_PENDING, third_rv);

  TestCompletionCallback connect_callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    client_ = std::make_unique<TCPSocketLibuv>();
    client_->Open(GetAddressFamily(address()));
    rv = client_->Connect(local, connect_callback.callback());
  });
  EXPECT_EQ(OK, connect_callback.GetResult(rv));
  EXPECT_EQ(OK, third_callback.WaitForResult());
  io_.Run([&] {
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->IsConnected());
    IPEndPoint name;
    client_->GetSockName(name);
    EXPECT_EQ(name, third_peer);
    // Moved into the fixture so that TearDown destroys it on the IO thread; left in the local, it
    // would be destroyed on the main thread.
    extra_.push_back(std::move(third));
  });
}

TEST_P(TCPSocketLibuvLoopbackTest, ConnectionAfterAsyncAcceptWaitsInQueue) {
  IPEndPoint local = StartListener(address());
  TestCompletionCallback accept_callback;
  std::unique_ptr<TCPSocket> first;
  IPEndPoint first_peer;
  int rv = ERR_FAILED;
  io_.Run([&] {
    // Accept is called before any client exists, so the first connection completes it through the
    // callback. The second then arrives with no Accept pending.
    rv = listener_->Accept(&first, &first_peer, accept_callback.callback());
  });
  ASSERT_EQ(ERR_IO_PENDING, rv);

  auto connect_one = [&] {
    TestCompletionCallback callback;
    int connect_rv = ERR_FAILED;
    io_.Run([&] {
      auto socket = std::make_unique<TCPSocketLibuv>();
      socket->Open(GetAddressFamily(address()));
      connect_rv = socket->Connect(local, callback.callback());
      extra_.push_back(std::move(socket));
    });
    EXPECT_EQ(OK, callback.GetResult(connect_rv));
  };
  connect_one();
  ASSERT_EQ(OK, accept_callback.WaitForResult());
  TCPSocket* first_raw = nullptr;
  // Remembers which socket the finished Accept delivered. If the second connection were written
  // through the old pointer, `first` would hold a different object.
  io_.Run([&] { first_raw = first.get(); });
  ASSERT_NE(nullptr, first_raw);

  connect_one();
  testing::SleepFor(absl::Milliseconds(500));
  io_.Run([&] {
    // Nothing was written through the out pointers of the finished Accept.
    EXPECT_EQ(first_raw, first.get());
    std::unique_ptr<TCPSocket> second;
    IPEndPoint second_peer;
    TestCompletionCallback unused;
    // The second connection was kept, not dropped, and is handed out at once. Its peer address
    // differs from the first because both clients are open at the same time and have different
    // ports.
    EXPECT_EQ(OK, listener_->Accept(&second, &second_peer, unused.callback()));
    ASSERT_TRUE(second);
    EXPECT_NE(first_peer, second_peer);
    extra_.push_back(std::move(first));
    extra_.push_back(std::move(second));
  });
}

TEST_P(TCPSocketLibuvLoopbackTest, ConnectToClosedPortIsRefused) {
  // A bound socket that does not listen refuses connections.
  IPEndPoint bound;
  io_.Run([&] {
    listener_ = std::make_unique<TCPSocketLibuv>();
    listener_->Open(GetAddressFamily(address()));
    ASSERT_EQ(OK, listener_->Bind(IPEndPoint(address(), 0)));
    // Port 0 let the system choose, so the real port has to be asked for. `listener_` stays open
    // during the connect, which keeps another process from taking the port and accepting.
    ASSERT_EQ(OK, listener_->GetSockName(bound));
  });
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    client_ = std::make_unique<TCPSocketLibuv>();
    client_->Open(GetAddressFamily(address()));
    rv = client_->Connect(bound, callback.callback());
  });
  // A refusal may come back from Connect directly or through the callback, and both count as the
  // same result.
  EXPECT_EQ(ERR_CONNECTION_REFUSED, callback.GetResult(rv));
  io_.Run([&] {
    EXPECT_FALSE(client_->IsConnected());
    // A failed connect leaves the handle open: the socket is valid but not connected until someone
    // closes it.
    EXPECT_TRUE(client_->IsValid());
  });
}

TEST_P(TCPSocketLibuvLoopbackTest, BindToPortInUse) {
  IPEndPoint local = StartListener(address());
  io_.Run([&] {
    TCPSocketLibuv other;
    ASSERT_EQ(OK, other.Open(GetAddressFamily(address())));
    // libuv holds a bind conflict back until the socket is used.
    EXPECT_EQ(OK, other.Bind(local));
    EXPECT_EQ(ERR_ADDRESS_IN_USE, other.Listen(4));
  });
}

TEST_F(TCPSocketLibuvTest, CallsOnSocketsThatAreNotReady) {
  // One row per misuse: `open` says whether the socket is opened first, `call` makes the call and
  // `want` is the error it must return at once.
  struct Case {
    const char* name;
    bool open;
    std::function<int(TCPSocketLibuv&, TestCompletionCallback&)> call;
    int want;
  };
  // A well-formed address, so that the connect on a socket that was never opened fails for its
  // missing handle and not with ERR_ADDRESS_INVALID.
  const IPEndPoint some_endpoint(IPAddress::IPv4Localhost(), 9);
  const Case cases[] = {
      {"read while open but not connected", true,
       [](TCPSocketLibuv& s, TestCompletionCallback& cb) {
         return s.Read(std::make_shared<IOBufferWithSize>(8), 8, cb.callback());
       },
       ERR_SOCKET_NOT_CONNECTED},
      {"write while open but not connected", true,
       [](TCPSocketLibuv& s, TestCompletionCallback& cb) {
         return s.Write(BufferWith("abc"), 3, cb.callback());
       },
       ERR_SOCKET_NOT_CONNECTED},
      {"read on a closed socket", false,
       [](TCPSocketLibuv& s, TestCompletionCallback& cb) {
         return s.Read(std::make_shared<IOBufferWithSize>(8), 8, cb.callback());
       },
       ERR_SOCKET_NOT_CONNECTED},
      {"connect to an empty address", true,
       [](TCPSocketLibuv& s, TestCompletionCallback& cb) {
         return s.Connect(IPEndPoint(), cb.callback());
       },
       ERR_ADDRESS_INVALID},
      {"bind to an empty address", true,
       [](TCPSocketLibuv& s, TestCompletionCallback&) {
         return s.Bind(IPEndPoint());
       },
       ERR_ADDRESS_INVALID},
      {"receive buffer size, never opened", false,
       [](TCPSocketLibuv& s, TestCompletionCallback&) {
         return s.SetReceiveBufferSize(4096);
       },
       ERR_INVALID_HANDLE},
      {"send buffer size, never opened", false,
       [](TCPSocketLibuv& s, TestCompletionCallback&) {
         return s.SetSendBufferSize(4096);
       },
       ERR_INVALID_HANDLE},
      {"sock name, never opened", false,
       [](TCPSocketLibuv& s, TestCompletionCallback&) {
         IPEndPoint out;
         return s.GetSockName(out);
       },
       ERR_SOCKET_NOT_CONNECTED},
      {"peer name, never opened", false,
       [](TCPSocketLibuv& s, TestCompletionCallback&) {
         IPEndPoint out;
         return s.GetPeerName(out);
       },
       ERR_SOCKET_NOT_CONNECTED},
      {"connect, never opened", false,
       [&](TCPSocketLibuv& s, TestCompletionCallback& cb) {
         return s.Connect(some_endpoint, cb.callback());
       },
       ERR_INVALID_HANDLE},
      {"accept without listen", true,
       [](TCPSocketLibuv& s, TestCompletionCallback& cb) {
         std::unique_ptr<TCPSocket> out;
         return s.Accept(&out, nullptr, cb.callback());
       },
       ERR_UNEXPECTED},
      {"open twice", true,
       [](TCPSocketLibuv& s, TestCompletionCallback&) {
         return s.Open(ADDRESS_FAMILY_IPV4);
       },
       ERR_UNEXPECTED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestCompletionCallback callback;
    io_.Run([&] {
      // A fresh socket for every row, so no row depends on the state an earlier one left. It is
      // destroyed at the end of the task, on the IO thread.
      TCPSocketLibuv socket;
      if (c.open) {
        ASSERT_EQ(OK, socket.Open(ADDRESS_FAMILY_IPV4));
      }
      EXPECT_EQ(c.want, c.call(socket, callback));
    });
    // An error returned at once is the whole answer; the callback must not report it a second
    // time.
    EXPECT_EQ(0, callback.run_count());
  }
}

TEST_F(TCPSocketLibuvTest, SocketOptions) {
  io_.Run([&] {
    TCPSocketLibuv closed;
    EXPECT_FALSE(closed.SetKeepAlive(true, 30));
    EXPECT_FALSE(closed.SetNoDelay(true));
  });
  ASSERT_NO_FATAL_FAILURE(Connect(IPAddress::IPv4Localhost()));
  io_.Run([&] {
    EXPECT_TRUE(client_->SetKeepAlive(true, 30));
    EXPECT_TRUE(client_->SetKeepAlive(false, 0));
    EXPECT_TRUE(client_->SetNoDelay(true));
    EXPECT_EQ(OK, client_->SetReceiveBufferSize(64 * 1024));
    EXPECT_EQ(OK, client_->SetSendBufferSize(64 * 1024));
    // A size of 0 only reads the current value.
    EXPECT_EQ(OK, client_->SetReceiveBufferSize(0));
  });
}

TEST_F(TCPSocketLibuvTest, ZeroLengthReadFailsWhenDataArrives) {
  ASSERT_NO_FATAL_FAILURE(Connect(IPAddress::IPv4Localhost()));
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    // The buffer has room for 4 bytes, but the length passed is 0 and that is what counts. The
    // call itself still returns ERR_IO_PENDING; the error follows when the peer's byte makes the
    // socket readable.
    rv = accepted_->Read(std::make_shared<IOBufferWithSize>(4), 0,
                         callback.callback());
  });
  ASSERT_EQ(ERR_IO_PENDING, rv);
  ASSERT_EQ(1, WriteAll(client_.get(), "z"));
  EXPECT_EQ(ERR_NO_BUFFER_SPACE, callback.WaitForResult());
}

TEST_F(TCPSocketLibuvTest, OverlappingOperationsAreRejected) {
  ASSERT_NO_FATAL_FAILURE(Connect(IPAddress::IPv4Localhost()));
  TestCompletionCallback first;
  TestCompletionCallback second;
  const int kLen = 32 * 1024 * 1024;
  TestCompletionCallback first_read;
  TestCompletionCallback second_read;
  auto read_buf = std::make_shared<IOBufferWithSize>(8);
  io_.Run([&] {
    EXPECT_EQ(ERR_IO_PENDING,
              client_->Read(read_buf, 8, first_read.callback()));
    EXPECT_EQ(ERR_UNEXPECTED,
              client_->Read(std::make_shared<IOBufferWithSize>(8), 8,
                            second_read.callback()));
    auto big = std::make_shared<IOBufferWithSize>(kLen);
    std::memset(big->data(), 'y', kLen);
    // The peer reads nothing during this task, so 32 MiB cannot leave at once and the write is
    // sure to be pending when the next two calls are made. `big` is copied into the call because
    // the second Write uses it too.
    EXPECT_EQ(ERR_IO_PENDING, client_->Write(big, kLen, first.callback()));
    EXPECT_EQ(ERR_UNEXPECTED, client_->Write(big, kLen, second.callback()));
    // A negative length is reported as ERR_INVALID_ARGUMENT even while a write is pending, so the
    // argument check comes before the overlap check. Swapping them would turn this into
    // ERR_UNEXPECTED.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, client_->Write(big, -1, second.callback()));
  });
  // The first write goes on once the peer reads.
  std::string data = ReadExactly(accepted_.get(), kLen);
  // Length and content together show that the rejected writes added nothing to the stream: exactly
  // `kLen` bytes, all of them 'y'.
  EXPECT_EQ(static_cast<size_t>(kLen), data.size());
  EXPECT_EQ(std::string::npos, data.find_first_not_of('y'));
  EXPECT_EQ(kLen, first.WaitForResult());
  EXPECT_EQ(0, second.run_count());
  // The first read is still the one that completes.
  EXPECT_EQ(3, WriteAll(accepted_.get(), "end"));
  // The 3 bytes land in `read_buf`, the first read's buffer, which shows that the rejected Read
  // did not replace the pending one's buffer or callback.
  EXPECT_EQ(3, first_read.WaitForResult());
  io_.Run([&] { EXPECT_EQ("end", std::string(read_buf->data(), 3)); });
  EXPECT_EQ(0, second_read.run_count());
}

TEST_F(TCPSocketLibuvTest, SecondConnectWhileConnectingIsRejected) {
  IPEndPoint local = StartListener(IPAddress::IPv4Localhost());
  TestCompletionCallback first;
  TestCompletionCallback second;
  io_.Run([&] {
    client_ = std::make_unique<TCPSocketLibuv>();
    client_->Open(ADDRESS_FAMILY_IPV4);
    EXPECT_EQ(ERR_IO_PENDING, client_->Connect(local, first.callback()));
    EXPECT_EQ(ERR_UNEXPECTED, client_->Connect(local, second.callback()));
  });
  // The listener never calls Accept, and the connect still completes from the kernel's queue. An
  // OK here shows that the rejected call did not disturb the pending one.
  EXPECT_EQ(OK, first.WaitForResult());
  EXPECT_EQ(0, second.run_count());
}

TEST_F(TCPSocketLibuvTest, ReopenAfterClose) {
  ASSERT_NO_FATAL_FAILURE(Connect(IPAddress::IPv4Localhost()));
  IPEndPoint local;
  io_.Run([&] {
    listener_->GetSockName(local);
    client_->Close();
    EXPECT_FALSE(client_->IsValid());
    // Opened in the same task as the Close, while libuv has not yet finished closing the old
    // handle. The new handle must therefore be independent of the old one, and the connected state
    // must not carry over.
    EXPECT_EQ(OK, client_->Open(ADDRESS_FAMILY_IPV4));
    EXPECT_TRUE(client_->IsValid());
    EXPECT_FALSE(client_->IsConnected());
  });
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  // The listener from Connect is still open, so the reopened socket can reach the same endpoint.
  io_.Run([&] { rv = client_->Connect(local, callback.callback()); });
  EXPECT_EQ(OK, callback.GetResult(rv));
}

// A peer that resets the connection must not take the process down: writes
// after the reset fail with a NetError instead of raising SIGPIPE.
TEST_F(TCPSocketLibuvTest, WritesAfterPeerResetFailWithoutSigpipe) {
#if defined(SIGPIPE)
  // Other tests of this binary may ignore the signal; this one needs its
  // default action, which ends the process. (Windows has no such signal.)
  struct RestoreSigpipe {
    ~RestoreSigpipe() { std::signal(SIGPIPE, previous); }
    void (*previous)(int) = std::signal(SIGPIPE, SIG_DFL);
  } restore;
#endif
  ASSERT_NO_FATAL_FAILURE(Connect(IPAddress::IPv4Localhost()));
  // Closing with unread bytes makes the kernel answer with a reset.
  ASSERT_EQ(4, WriteAll(client_.get(), "data"));
  testing::SleepFor(absl::Milliseconds(50));
  io_.Run([&] { accepted_.reset(); });
  testing::SleepFor(absl::Milliseconds(50));

  // The first write after the reset reports it; later ones meet a broken
  // pipe.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(WriteAll(client_.get(), std::string(512, 'w')), 0);
  }
  // Only Close ends the connected state.
  io_.Run([&] { EXPECT_TRUE(client_->IsConnected()); });

  // Nor does a burst of writes made by one task, held back from its second
  // write on, report any of them as written.
  io_.Run([&] {
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE(i);
      EXPECT_LT(client_->Write(BufferWith(std::string(512, 'b')), 512,
                               [](int) { ADD_FAILURE() << "ran"; }),
                0);
    }
  });
}

// Writes made from inside a read callback may be held back until it returns;
// they all arrive, in order, also when the callback ends by destroying the
// socket.
TEST_F(TCPSocketLibuvTest, WritesFromReadCallbackArriveInOrder) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroys the socket" : "keeps the socket");
    ASSERT_NO_FATAL_FAILURE(Connect(IPAddress::IPv4Localhost()));
    std::string sent;
    TestCompletionCallback read_done;
    auto buf = std::make_shared<IOBufferWithSize>(16);
    io_.Run([&] {
      int rv = accepted_->Read(buf, 16, [&](int result) {
        // Both sides of the 16 KiB limit for held-back writes are covered. "two," is the second
        // small write and may be held back, the 20000 bytes are above the limit, and two small
        // pieces follow. If all are taken, 4 + 4 + 20000 + 6 + 4 = 20018 bytes must arrive.
        const std::string pieces[] = {"one,", "two,", std::string(20000, 'x'),
                                      "three,", "four"};
        for (const std::string& piece : pieces) {
          int written = accepted_->Write(
              BufferWith(piece), static_cast<int>(piece.size()), [](int) {});
          // A pending piece is not added to `sent`, and no write may follow it. The test then
          // expects only the pieces before it, which were taken completely; destroying the socket
          // may cut a pending one short.
          if (written == ERR_IO_PENDING) break;
          EXPECT_EQ(static_cast<int>(piece.size()), written);
          sent += piece;
        }
        // Destroys the socket while its own read callback is running, with small writes possibly
        // still held back. Those bytes were already reported as written, so they must reach the
        // peer.
        if (destroy) accepted_.reset();
        std::move(read_done.callback())(result);
      });
      EXPECT_EQ(ERR_IO_PENDING, rv);
    });
    ASSERT_EQ(2, WriteAll(client_.get(), "go"));
    ASSERT_EQ(2, read_done.WaitForResult());
    std::string expected;
    // `sent` is filled on the IO thread, so it is copied there before the main thread compares
    // with it.
    io_.Run([&] { expected = sent; });
    EXPECT_EQ(expected, ReadExactly(client_.get(), expected.size()));
    // Leaves the fixture empty for the next round, whose Connect makes a new listener and a new
    // pair.
    io_.Run([&] {
      listener_.reset();
      client_.reset();
      accepted_.reset();
    });
  }
}

// Small writes made by one task leave together: from the second one on, the
// kernel holds them back until a task that the first one queued has run; a
// large write releases them and goes out at once. With TCP_NODELAY on, the
// writes would otherwise leave one segment each. Everything arrives, in
// order, also when the task ends by closing or destroying the socket.
TEST_F(TCPSocketLibuvTest, WritesFromOneTaskArriveInOrder) {
  enum class End { kKeep, kClose, kDestroy };
  for (End end : {End::kKeep, End::kClose, End::kDestroy}) {
    SCOPED_TRACE(static_cast<int>(end));
    ASSERT_NO_FATAL_FAILURE(Connect(IPAddress::IPv4Localhost()));
    struct Piece {
      std::string data;
      int corked;  // TCP_CORK right after the write
    };
    const Piece pieces[] = {{"one,", 0},
                            {"two,", 1},
                            {std::string(16 * 1024, 'x'), 0},
                            {"three,", 1},
                            {"four", 1}};
    std::string sent;
    std::vector<int> corked;
    // The client writes: its local end, unlike the accepted socket's, is
    // not shared with the listener.
    IPEndPoint writer;
    io_.Run([&] {
      ASSERT_TRUE(client_->SetNoDelay(true));
      // Room for every piece at once: none of the writes has to wait.
      ASSERT_EQ(OK, client_->SetSendBufferSize(1024 * 1024));
      ASSERT_EQ(OK, client_->GetSockName(writer));
      for (const Piece& piece : pieces) {
        const int len = static_cast<int>(piece.data.size());
        ASSERT_EQ(len, client_->Write(BufferWith(piece.data), len,
                                      [](int) { ADD_FAILURE() << "ran"; }));
        sent += piece.data;
        corked.push_back(testing::CorkOfSocketAt(writer));
      }
      if (end == End::kClose) client_->Close();
      if (end == End::kDestroy) client_.reset();
    });
    // Where the platform has no cork, nothing is held back.
    if (corked.front() >= 0) {
      for (size_t i = 0; i < corked.size(); ++i) {
        EXPECT_EQ(pieces[i].corked, corked[i]) << "after write " << i;
      }
    }
    if (end == End::kKeep) {
      // The burst's task has run: nothing is held back any more.
      int after = -2;
      io_.Run([&] { after = testing::CorkOfSocketAt(writer); });
      EXPECT_EQ(corked.front() >= 0 ? 0 : -1, after);
    }
    EXPECT_EQ(sent,
              ReadExactly(accepted_.get(), static_cast<int>(sent.size())));
    if (end != End::kKeep) {
      TestCompletionCallback callback;
      int rv = ERR_FAILED;
      auto buf = std::make_shared<IOBufferWithSize>(16);
      io_.Run([&] { rv = accepted_->Read(buf, 16, callback.callback()); });
      EXPECT_EQ(0, callback.GetResult(rv));
    }
    io_.Run([&] {
      listener_.reset();
      client_.reset();
      accepted_.reset();
    });
  }
}

// POSIX only: it counts /proc/self/fd, and libuv on Windows keeps AcceptEx
// requests, each with a socket of its own, posted on every listener.
#if !defined(_WIN32)
// Descriptors the process holds open.
int OpenDescriptors() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Connections the host does not ask for stay in the kernel's listen queue,
// so a flood of connections cannot exhaust the process's descriptors.
TEST_F(TCPSocketLibuvTest, ConnectionsWaitInTheKernelUntilAccepted) {
  IPEndPoint local = StartListener(IPAddress::IPv4Localhost());
  const int kClients = 12;
  const int before = OpenDescriptors();
  for (int i = 0; i < kClients; ++i) {
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      auto socket = std::make_unique<TCPSocketLibuv>();
      socket->Open(ADDRESS_FAMILY_IPV4);
      rv = socket->Connect(local, callback.callback());
      extra_.push_back(std::move(socket));
    });
    ASSERT_EQ(OK, callback.GetResult(rv));
  }
  // Time for the listener's loop to see every connection.
  testing::SleepFor(absl::Milliseconds(200));
  // The clients' own descriptors, and at most one that libuv took from the
  // kernel and holds for the next Accept.
  EXPECT_LE(OpenDescriptors() - before, kClients + 1);

  // Every connection is still there for the Accepts that come.
  for (int i = 0; i < kClients; ++i) {
    TestCompletionCallback callback;
    std::unique_ptr<TCPSocket> socket;
    IPEndPoint peer;
    int rv = ERR_FAILED;
    io_.Run(
        [&] { rv = listener_->Accept(&socket, &peer, callback.callback()); });
    ASSERT_EQ(OK, callback.GetResult(rv));
    io_.Run([&] {
      ASSERT_TRUE(socket);
      EXPECT_TRUE(socket->IsConnected());
      extra_.push_back(std::move(socket));
    });
  }
}
#endif  // !defined(_WIN32)

TEST_F(TCPSocketLibuvTest, GetNewInstanceIsClosedLibuvSocket) {
  io_.Run([&] {
    // The factory returns a plain pointer that the caller owns, so it goes straight into a
    // unique_ptr.
    std::unique_ptr<TCPSocket> socket(TCPSocket::GetNewInstance());
    ASSERT_NE(nullptr, dynamic_cast<TCPSocketLibuv*>(socket.get()));
    // The new socket has no handle yet; it becomes valid only with Open.
    EXPECT_FALSE(socket->IsValid());
    EXPECT_FALSE(socket->IsConnected());
  });
}

}  // namespace
}  // namespace lumo
