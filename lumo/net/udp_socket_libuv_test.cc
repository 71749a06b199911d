#include "lumo/net/udp_socket_libuv.h"

#include <uv.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/testing/loopback.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/testing/test_io_thread.h"
#include "lumo/task/current_thread.h"

namespace lumo {
namespace {

using testing::TestCompletionCallback;
using testing::TestIOThread;

enum class Family { kIPv4, kIPv6 };

std::string FamilyName(const ::testing::TestParamInfo<Family>& info) {
  return info.param == Family::kIPv4 ? "IPv4" : "IPv6";
}

std::shared_ptr<IOBuffer> BufferWith(const std::string& text) {
  return std::make_shared<StringIOBuffer>(text);
}

std::string Pattern(int len, char seed) {
  std::string text(static_cast<size_t>(len), '\0');
  for (int i = 0; i < len; ++i) text[i] = static_cast<char>(seed + i * 7);
  return text;
}

int CountUDPHandlesOnCurrentLoop() {
  int count = 0;
  uv_walk(
      CurrentIOThread::Get().GetUVLoop(),
      [](uv_handle_t* handle, void* arg) {
        if (handle->type == UV_UDP) ++*static_cast<int*>(arg);
      },
      &count);
  return count;
}

// Everything here is created, used and destroyed on `io_`; the test body
// waits for results on the main thread.
class UDPSocketLibuvTest : public ::testing::Test {
 protected:
  void TearDown() override {
    io_.Run([&] {
      a_.reset();
      b_.reset();
    });
    EXPECT_TRUE(WaitForUDPHandles(0));
  }

  // Waits until libuv has finished closing all but `left` UDP handles of the
  // loop.
  bool WaitForUDPHandles(int left) {
    absl::Time deadline = absl::Now() + testing::kTestTimeout;
    while (absl::Now() < deadline) {
      int count = -1;
      io_.Run([&] { count = CountUDPHandlesOnCurrentLoop(); });
      if (count == left) return true;
      absl::SleepFor(absl::Milliseconds(5));
    }
    return false;
  }

  TestIOThread io_;
  std::unique_ptr<UDPSocketLibuv> a_;
  std::unique_ptr<UDPSocketLibuv> b_;
};

class UDPSocketLibuvLoopbackTest
    : public UDPSocketLibuvTest,
      public ::testing::WithParamInterface<Family> {
 protected:
  void SetUp() override {
    LUMO_SKIP_UNLESS(
        GetParam() != Family::kIPv6 || testing::IPv6LoopbackAvailable(io_),
        "no IPv6 loopback");
    io_.Run([&] {
      a_ = OpenBound(&a_address_);
      b_ = OpenBound(&b_address_);
    });
    ASSERT_TRUE(a_ && b_);
  }

  IPAddress address() const {
    return GetParam() == Family::kIPv4 ? IPAddress::IPv4Localhost()
                                       : IPAddress::IPv6Localhost();
  }

  // On the IO thread: a socket bound to the loopback address with a
  // system-chosen port, or null.
  std::unique_ptr<UDPSocketLibuv> OpenBound(IPEndPoint* local) {
    auto socket = std::make_unique<UDPSocketLibuv>();
    if (socket->Open(GetAddressFamily(address())) != OK) return nullptr;
    if (socket->Bind(IPEndPoint(address(), 0)) != OK) return nullptr;
    if (socket->GetSockName(*local) != OK) return nullptr;
    return socket;
  }

  // Sends `data` from `from` to `to` and waits for the send to complete.
  int Send(UDPSocketLibuv* from, const std::string& data,
           const IPEndPoint& to) {
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      rv = from->SendTo(BufferWith(data), static_cast<int>(data.size()), to,
                        callback.callback());
    });
    return callback.GetResult(rv);
  }

  IPEndPoint a_address_;
  IPEndPoint b_address_;
};

INSTANTIATE_TEST_SUITE_P(Families, UDPSocketLibuvLoopbackTest,
                         ::testing::Values(Family::kIPv4, Family::kIPv6),
                         FamilyName);

TEST_P(UDPSocketLibuvLoopbackTest, DatagramsArriveWithTheirSender) {
  struct Case {
    int send_len;
    int buf_len;
    int want;
  };
  const Case cases[] = {
      {5, 64, 5},  // an ordinary datagram
      {0, 64, 0},  // an empty datagram completes with 0
      // A longer datagram is cut to the buffer, and says so.
      {100, 10, ERR_MSG_TOO_BIG},
      {1401, 1400, ERR_MSG_TOO_BIG},
      {1400, 1400, 1400},  // exactly the buffer
      {7, 64, 7},          // a truncation leaves the socket usable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.send_len);
    const std::string data = Pattern(c.send_len, 'a');
    auto buf = std::make_shared<IOBufferWithSize>(c.buf_len + 8);
    std::memset(buf->data(), '#', c.buf_len + 8);
    IPEndPoint sender;
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      rv = b_->RecvFrom(buf, c.buf_len, &sender, callback.callback());
    });
    ASSERT_EQ(ERR_IO_PENDING, rv);
    ASSERT_EQ(c.send_len, Send(a_.get(), data, b_address_));
    ASSERT_EQ(c.want, callback.WaitForResult());
    // The buffer holds as much of the datagram as fits.
    const int landed = std::min(c.send_len, c.buf_len);
    EXPECT_EQ(data.substr(0, landed), std::string(buf->data(), landed));
    // Nothing is written past the length given.
    EXPECT_EQ(std::string(8, '#'), std::string(buf->data() + c.buf_len, 8));
    EXPECT_EQ(a_address_, sender);
    EXPECT_EQ(address(), sender.address());
  }
}

TEST_P(UDPSocketLibuvLoopbackTest, DatagramsWaitForTheNextReceive) {
  // Sent while no receive is pending: they stay queued in the system.
  ASSERT_EQ(3, Send(a_.get(), "one", b_address_));
  ASSERT_EQ(3, Send(a_.get(), "two", b_address_));
  for (const std::string want : {"one", "two"}) {
    auto buf = std::make_shared<IOBufferWithSize>(16);
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] { rv = b_->Read(buf, 16, callback.callback()); });
    ASSERT_EQ(3, callback.GetResult(rv));
    EXPECT_EQ(want, std::string(buf->data(), 3));
  }
}

TEST_P(UDPSocketLibuvLoopbackTest, ConnectedWrites) {
  // A stranger's datagram already waits in `a_`'s socket buffer when it
  // connects.
  std::unique_ptr<UDPSocketLibuv> other;
  IPEndPoint other_address;
  io_.Run([&] { other = OpenBound(&other_address); });
  ASSERT_TRUE(other);
  ASSERT_EQ(5, Send(other.get(), "early", a_address_));

  io_.Run([&] {
    IPEndPoint peer(address(), 1);
    EXPECT_FALSE(a_->is_connected());
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, a_->GetPeerName(peer));
    EXPECT_EQ(IPEndPoint(address(), 1), peer);  // untouched on failure
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED,
              a_->Write(BufferWith("x"), 1, [](int) { ADD_FAILURE(); }));

    ASSERT_EQ(OK, a_->Connect(b_address_));
    EXPECT_TRUE(a_->is_connected());
    ASSERT_EQ(OK, a_->GetPeerName(peer));
    EXPECT_EQ(b_address_, peer);
    // A second Connect is refused and keeps the first destination.
    EXPECT_EQ(ERR_SOCKET_IS_CONNECTED,
              a_->Connect(IPEndPoint(address(), b_address_.port() + 1)));
    ASSERT_EQ(OK, a_->GetPeerName(peer));
    EXPECT_EQ(b_address_, peer);
    // A connected socket sends only to its peer.
    EXPECT_EQ(ERR_SOCKET_IS_CONNECTED,
              a_->SendTo(BufferWith("x"), 1, other_address,
                         [](int) { ADD_FAILURE(); }));
  });

  auto buf = std::make_shared<IOBufferWithSize>(64);
  IPEndPoint sender;
  TestCompletionCallback recv_callback;
  TestCompletionCallback write_callback;
  int recv_rv = ERR_FAILED;
  int write_rv = ERR_FAILED;
  io_.Run([&] {
    recv_rv = b_->RecvFrom(buf, 64, &sender, recv_callback.callback());
    write_rv = a_->Write(BufferWith("connected"), 9, write_callback.callback());
  });
  ASSERT_EQ(ERR_IO_PENDING, recv_rv);
  EXPECT_EQ(9, write_callback.GetResult(write_rv));
  ASSERT_EQ(9, recv_callback.WaitForResult());
  EXPECT_EQ("connected", std::string(buf->data(), 9));
  EXPECT_EQ(a_address_, sender);
  // SendTo the peer itself is a Write.
  ASSERT_EQ(4, Send(a_.get(), "also", b_address_));
  io_.Run([&] {
    EXPECT_EQ(ERR_IO_PENDING,
              b_->RecvFrom(buf, 64, &sender, recv_callback.callback()));
  });
  ASSERT_EQ(4, recv_callback.WaitForResult());
  EXPECT_EQ("also", std::string(buf->data(), 4));

  // Only the peer's datagrams arrive: neither the one that came before
  // Connect nor one sent after it from elsewhere.
  io_.Run([&] {
    EXPECT_EQ(ERR_IO_PENDING,
              a_->RecvFrom(buf, 64, &sender, recv_callback.callback()));
  });
  ASSERT_EQ(5, Send(other.get(), "stray", a_address_));
  ASSERT_EQ(5, Send(b_.get(), "reply", a_address_));
  ASSERT_EQ(5, recv_callback.WaitForResult());
  EXPECT_EQ("reply", std::string(buf->data(), 5));
  EXPECT_EQ(b_address_, sender);
  io_.Run([&] { other.reset(); });
}

// The system reports that nobody listens at the peer's port (an ICMP port
// unreachable) to a connected socket: through a pending receive, or through
// the next write when none is pending.
TEST_P(UDPSocketLibuvLoopbackTest, ConnectedPeerRefusalsSurface) {
  IPEndPoint closed_address;
  io_.Run([&] {
    std::unique_ptr<UDPSocketLibuv> gone = OpenBound(&closed_address);
    ASSERT_TRUE(gone);
  });
  ASSERT_TRUE(WaitForUDPHandles(2));
  io_.Run([&] { ASSERT_EQ(OK, a_->Connect(closed_address)); });

  // A pending receive learns of it.
  TestCompletionCallback recv_callback;
  TestCompletionCallback write_callback;
  int write_rv = ERR_FAILED;
  io_.Run([&] {
    ASSERT_EQ(ERR_IO_PENDING, a_->Read(std::make_shared<IOBufferWithSize>(16),
                                       16, recv_callback.callback()));
    write_rv = a_->Write(BufferWith("anyone"), 6, write_callback.callback());
  });
  const int written = write_callback.GetResult(write_rv);
  EXPECT_TRUE(written == 6 || written == ERR_CONNECTION_REFUSED) << written;
  if (written == 6) {
    EXPECT_EQ(ERR_CONNECTION_REFUSED,
              recv_callback.WaitForResult(absl::Seconds(10)));
  }

  // Without a receive, a later write does. The first write may still go
  // out; the refusal of a datagram comes back with the next one.
  int result = OK;
  for (int i = 0; i < 20 && result != ERR_CONNECTION_REFUSED; ++i) {
    io_.Run([&] {
      write_rv = a_->Write(BufferWith("anyone"), 6, write_callback.callback());
    });
    result = write_callback.GetResult(write_rv);
    if (result != ERR_CONNECTION_REFUSED) {
      EXPECT_EQ(6, result);
      testing::SleepFor(absl::Milliseconds(10));
    }
  }
  EXPECT_EQ(ERR_CONNECTION_REFUSED, result);
}

TEST_P(UDPSocketLibuvLoopbackTest, OneReceiveAndOneSendAtATime) {
  auto first_buf = std::make_shared<IOBufferWithSize>(16);
  auto second_buf = std::make_shared<IOBufferWithSize>(16);
  IPEndPoint first_sender;
  IPEndPoint second_sender(address(), 7);
  TestCompletionCallback recv_callback;
  TestCompletionCallback send_callback;
  int send_rv = ERR_FAILED;
  io_.Run([&] {
    ASSERT_EQ(ERR_IO_PENDING, b_->RecvFrom(first_buf, 16, &first_sender,
                                           recv_callback.callback()));
    EXPECT_EQ(ERR_UNEXPECTED,
              b_->RecvFrom(second_buf, 16, &second_sender,
                           [](int) { ADD_FAILURE() << "second receive ran"; }));
    send_rv = a_->SendTo(BufferWith("first"), 5, b_address_,
                         send_callback.callback());
    EXPECT_EQ(ERR_UNEXPECTED,
              a_->SendTo(BufferWith("second"), 6, b_address_,
                         [](int) { ADD_FAILURE() << "second send ran"; }));
  });
  EXPECT_EQ(5, send_callback.GetResult(send_rv));
  // The pending receive was left alone.
  ASSERT_EQ(5, recv_callback.WaitForResult());
  EXPECT_EQ("first", std::string(first_buf->data(), 5));
  EXPECT_EQ(a_address_, first_sender);
  EXPECT_EQ(IPEndPoint(address(), 7), second_sender);
  testing::SleepFor(absl::Milliseconds(20));
  EXPECT_EQ(1, recv_callback.run_count());
  EXPECT_EQ(1, send_callback.run_count());
}

TEST_P(UDPSocketLibuvLoopbackTest, FailuresAreReported) {
  TestCompletionCallback callback;
  int rv = ERR_FAILED;
  io_.Run([&] {
    // More than an IP datagram can carry.
    const int kTooBig = 70000;
    auto big = std::make_shared<IOBufferWithSize>(kTooBig);
    std::memset(big->data(), 'x', kTooBig);
    rv = a_->SendTo(big, kTooBig, b_address_, callback.callback());
  });
  EXPECT_EQ(ERR_MSG_TOO_BIG, callback.GetResult(rv));

  io_.Run([&] {
    // The port is taken by `b_`.
    UDPSocketLibuv socket;
    ASSERT_EQ(OK, socket.Open(GetAddressFamily(address())));
    EXPECT_EQ(ERR_ADDRESS_IN_USE, socket.Bind(b_address_));
    EXPECT_EQ(OK, a_->SetReceiveBufferSize(256 * 1024));
    EXPECT_EQ(OK, a_->SetSendBufferSize(256 * 1024));
    // No size at all is not a size: the system would read 0 as a question
    // and a negative one as "the most you allow".
    for (int size : {0, -1, INT_MIN}) {
      EXPECT_EQ(ERR_INVALID_ARGUMENT, a_->SetReceiveBufferSize(size)) << size;
      EXPECT_EQ(ERR_INVALID_ARGUMENT, a_->SetSendBufferSize(size)) << size;
    }
    // A receive with no room fails once a datagram is there.
    rv =
        b_->Read(std::make_shared<IOBufferWithSize>(1), 0, callback.callback());
  });
  ASSERT_EQ(ERR_IO_PENDING, rv);
  ASSERT_EQ(4, Send(a_.get(), "full", b_address_));
  EXPECT_EQ(ERR_NO_BUFFER_SPACE, callback.WaitForResult());
}

TEST_P(UDPSocketLibuvLoopbackTest, CloseWithSendInFlight) {
  TestCompletionCallback callback;
  io_.Run([&] {
    ASSERT_EQ(ERR_IO_PENDING, a_->SendTo(BufferWith("late"), 4, b_address_,
                                         callback.callback()));
    // libuv still holds the request: its completion is queued for the next
    // loop turn and becomes a cancellation when the handle closes.
    a_->Close();
    EXPECT_FALSE(a_->IsValid());
  });
  // Only `b_` is left once `a_`'s handle and request have been released.
  EXPECT_TRUE(WaitForUDPHandles(1));
  io_.Run([&] {
    // Calls on a closed socket are refused.
    EXPECT_EQ(ERR_INVALID_HANDLE,
              a_->SendTo(BufferWith("x"), 1, b_address_, [](int) {}));
  });
  EXPECT_EQ(0, callback.run_count());

  // Destroying the socket (not just closing it) hands the request over too.
  io_.Run([&] {
    ASSERT_EQ(ERR_IO_PENDING, b_->SendTo(BufferWith("late"), 4, a_address_,
                                         callback.callback()));
    b_.reset();
  });
  EXPECT_TRUE(WaitForUDPHandles(0));
  EXPECT_EQ(0, callback.run_count());
}

TEST_P(UDPSocketLibuvLoopbackTest, CloseWithReceivePending) {
  TestCompletionCallback callback;
  IPEndPoint sender;
  io_.Run([&] {
    ASSERT_EQ(ERR_IO_PENDING,
              b_->RecvFrom(std::make_shared<IOBufferWithSize>(16), 16, &sender,
                           callback.callback()));
    b_->Close();
  });
  // A datagram to the closed port finds nobody.
  ASSERT_EQ(4, Send(a_.get(), "lost", b_address_));
  testing::SleepFor(absl::Milliseconds(20));
  EXPECT_EQ(0, callback.run_count());
  EXPECT_EQ(IPEndPoint(), sender);
}

TEST_P(UDPSocketLibuvLoopbackTest, CallbackMayDestroyOrReopenTheSocket) {
  // Destroyed from its own receive callback.
  TestCompletionCallback destroyed;
  io_.Run([&] {
    ASSERT_EQ(
        ERR_IO_PENDING,
        b_->Read(std::make_shared<IOBufferWithSize>(16), 16, [&](int result) {
          b_.reset();
          std::move(destroyed.callback())(result);
        }));
  });
  ASSERT_EQ(3, Send(a_.get(), "bye", b_address_));
  EXPECT_EQ(3, destroyed.WaitForResult());

  // Closed and reopened on the same port from its own receive callback; the
  // reopened socket receives the next datagram.
  auto buf = std::make_shared<IOBufferWithSize>(16);
  TestCompletionCallback reopened;
  TestCompletionCallback next;
  io_.Run([&] {
    ASSERT_EQ(ERR_IO_PENDING, a_->Read(buf, 16, [&](int result) {
      a_->Close();
      int rv = a_->Open(GetAddressFamily(address()));
      if (rv == OK) rv = a_->Bind(a_address_);
      if (rv == OK) rv = a_->Read(buf, 16, next.callback());
      std::move(reopened.callback())(rv == ERR_IO_PENDING ? result : rv);
    }));
  });
  std::unique_ptr<UDPSocketLibuv> peer;
  IPEndPoint peer_address;
  io_.Run([&] { peer = OpenBound(&peer_address); });
  ASSERT_TRUE(peer);
  ASSERT_EQ(5, Send(peer.get(), "first", a_address_));
  ASSERT_EQ(5, reopened.WaitForResult());
  ASSERT_EQ(6, Send(peer.get(), "second", a_address_));
  ASSERT_EQ(6, next.WaitForResult());
  EXPECT_EQ("second", std::string(buf->data(), 6));
  io_.Run([&] { peer.reset(); });
}

TEST_P(UDPSocketLibuvLoopbackTest, ReopenAfterClose) {
  io_.Run([&] {
    ASSERT_EQ(OK, a_->Connect(b_address_));
    a_->Close();
    EXPECT_FALSE(a_->IsValid());
    IPEndPoint out;
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, a_->GetPeerName(out));
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, a_->GetSockName(out));
    // Closing twice is harmless.
    a_->Close();
    ASSERT_EQ(OK, a_->Open(GetAddressFamily(address())));
    EXPECT_EQ(ERR_UNEXPECTED, a_->Open(GetAddressFamily(address())));
    ASSERT_EQ(OK, a_->Bind(IPEndPoint(address(), 0)));
    ASSERT_EQ(OK, a_->GetSockName(a_address_));
    // The default destination survives the close.
    EXPECT_TRUE(a_->is_connected());
    ASSERT_EQ(OK, a_->GetPeerName(out));
    EXPECT_EQ(b_address_, out);
  });

  auto buf = std::make_shared<IOBufferWithSize>(16);
  IPEndPoint sender;
  TestCompletionCallback recv_callback;
  TestCompletionCallback write_callback;
  int write_rv = ERR_FAILED;
  io_.Run([&] {
    ASSERT_EQ(ERR_IO_PENDING,
              b_->RecvFrom(buf, 16, &sender, recv_callback.callback()));
    write_rv = a_->Write(BufferWith("again"), 5, write_callback.callback());
  });
  EXPECT_EQ(5, write_callback.GetResult(write_rv));
  ASSERT_EQ(5, recv_callback.WaitForResult());
  EXPECT_EQ("again", std::string(buf->data(), 5));
  EXPECT_EQ(a_address_, sender);
}

TEST(UDPSocketLibuvThreadTest, CloseWithSendInFlightAsTheIOThreadStops) {
  TestCompletionCallback callback;
  {
    TestIOThread io("udp-stopping-io");
    io.Run([&] {
      UDPSocketLibuv socket;
      ASSERT_EQ(OK, socket.Open(ADDRESS_FAMILY_IPV4));
      ASSERT_EQ(OK, socket.Bind(IPEndPoint(IPAddress::IPv4Localhost(), 0)));
      IPEndPoint self;
      ASSERT_EQ(OK, socket.GetSockName(self));
      ASSERT_EQ(ERR_IO_PENDING, socket.SendTo(BufferWith("last"), 4, self,
                                              callback.callback()));
    });
    // The thread stops with the close still under way: its pump finishes it
    // and releases the request exactly once.
  }
  EXPECT_EQ(0, callback.run_count());
}

// The family given to Open is the socket's: an unbound socket is bound to
// that family's any-address by its first receive, send or Connect, and
// endpoints of the other family are refused. A socket opened without a
// family takes the first endpoint's, or IPv4 for a receive.
TEST_F(UDPSocketLibuvTest, OpenFamilyIsHonoured) {
  LUMO_SKIP_UNLESS(testing::IPv6LoopbackAvailable(io_), "no IPv6 loopback");
  enum class First { kReceive, kSend, kConnect };
  struct Case {
    AddressFamily opened;
    AddressFamily family;  // the one the socket ends up with
    First first;
  };
  constexpr AddressFamily kV4 = ADDRESS_FAMILY_IPV4;
  constexpr AddressFamily kV6 = ADDRESS_FAMILY_IPV6;
  constexpr AddressFamily kAny = ADDRESS_FAMILY_UNSPECIFIED;
  const Case cases[] = {
      {kV6, kV6, First::kReceive},  {kV6, kV6, First::kSend},
      {kV6, kV6, First::kConnect},  {kV4, kV4, First::kReceive},
      {kV4, kV4, First::kSend},     {kV4, kV4, First::kConnect},
      {kAny, kV4, First::kReceive}, {kAny, kV6, First::kSend},
      {kAny, kV6, First::kConnect}, {kAny, kV4, First::kSend},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.opened) * 100 +
                 static_cast<int>(c.family) * 10 + static_cast<int>(c.first));
    const bool v6 = c.family == ADDRESS_FAMILY_IPV6;
    const IPAddress loopback =
        v6 ? IPAddress::IPv6Localhost() : IPAddress::IPv4Localhost();
    const IPAddress other_loopback =
        v6 ? IPAddress::IPv4Localhost() : IPAddress::IPv6Localhost();
    auto never = [](int) { ADD_FAILURE() << "callback ran"; };
    auto buf = std::make_shared<IOBufferWithSize>(16);
    TestCompletionCallback recv_callback;
    TestCompletionCallback send_callback;
    IPEndPoint peer_address;
    IPEndPoint local;
    io_.Run([&] {
      b_ = std::make_unique<UDPSocketLibuv>();
      ASSERT_EQ(OK, b_->Open(c.family));
      ASSERT_EQ(OK, b_->Bind(IPEndPoint(loopback, 0)));
      ASSERT_EQ(OK, b_->GetSockName(peer_address));

      a_ = std::make_unique<UDPSocketLibuv>();
      ASSERT_EQ(OK, a_->Open(c.opened));
      const IPEndPoint elsewhere(other_loopback, peer_address.port());
      const auto expect_other_family_refused = [&](bool send_pending) {
        EXPECT_EQ(ERR_ADDRESS_INVALID, a_->Bind(IPEndPoint(other_loopback, 0)));
        if (!send_pending) {
          EXPECT_EQ(ERR_ADDRESS_INVALID,
                    a_->SendTo(BufferWith("x"), 1, elsewhere, never));
        }
        if (!a_->is_connected()) {
          EXPECT_EQ(ERR_ADDRESS_INVALID, a_->Connect(elsewhere));
          EXPECT_FALSE(a_->is_connected());
        }
      };
      if (c.opened != kAny) expect_other_family_refused(false);
      switch (c.first) {
        case First::kReceive:
          ASSERT_EQ(ERR_IO_PENDING,
                    a_->Read(buf, 16, recv_callback.callback()));
          break;
        case First::kSend:
          ASSERT_EQ(ERR_IO_PENDING,
                    a_->SendTo(BufferWith("hi"), 2, peer_address,
                               send_callback.callback()));
          break;
        case First::kConnect:
          ASSERT_EQ(OK, a_->Connect(peer_address));
          break;
      }
      ASSERT_EQ(OK, a_->GetSockName(local));
      expect_other_family_refused(c.first == First::kSend);
      if (c.first != First::kReceive) {
        EXPECT_EQ(ERR_IO_PENDING, a_->Read(buf, 16, recv_callback.callback()));
      }
    });
    if (c.first == First::kSend) {
      EXPECT_EQ(2, send_callback.WaitForResult());
    }
    EXPECT_EQ(c.family, GetAddressFamily(local.address()));
    EXPECT_NE(0, local.port());
    // The peer reaches it at its family's loopback address.
    int rv = ERR_FAILED;
    io_.Run([&] {
      rv = b_->SendTo(BufferWith("back"), 4, IPEndPoint(loopback, local.port()),
                      send_callback.callback());
    });
    EXPECT_EQ(4, send_callback.GetResult(rv));
    EXPECT_EQ(4, recv_callback.WaitForResult());
    EXPECT_EQ("back", std::string(buf->data(), 4));
    io_.Run([&] {
      a_.reset();
      b_.reset();
    });
  }
}

TEST_F(UDPSocketLibuvTest, CallerErrorsAreRefused) {
  io_.Run([&] {
    UDPSocketLibuv closed;
    IPEndPoint anywhere(IPAddress::IPv4Localhost(), 9);
    IPEndPoint out;
    auto buf = BufferWith("data");
    auto never = [](int) { ADD_FAILURE() << "callback ran"; };
    EXPECT_FALSE(closed.IsValid());
    EXPECT_FALSE(closed.is_connected());
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.Bind(anywhere));
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.Connect(anywhere));
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.RecvFrom(buf, 4, &out, never));
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.Read(buf, 4, never));
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.SendTo(buf, 4, anywhere, never));
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.Write(buf, 4, never));
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.SetReceiveBufferSize(4096));
    EXPECT_EQ(ERR_INVALID_HANDLE, closed.SetSendBufferSize(4096));
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, closed.GetPeerName(out));
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, closed.GetSockName(out));
    closed.Close();

    UDPSocketLibuv open;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, open.Open(static_cast<AddressFamily>(7)));
    EXPECT_FALSE(open.IsValid());
    ASSERT_EQ(OK, open.Open(ADDRESS_FAMILY_IPV4));
    // Not bound yet: there is no system socket to name.
    EXPECT_NE(OK, open.GetSockName(out));
    EXPECT_EQ(ERR_ADDRESS_INVALID, open.Bind(IPEndPoint()));
    EXPECT_EQ(ERR_ADDRESS_INVALID, open.Connect(IPEndPoint()));
    EXPECT_FALSE(open.is_connected());
    EXPECT_EQ(ERR_ADDRESS_INVALID, open.SendTo(buf, 4, IPEndPoint(), never));
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED, open.Write(buf, 4, never));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, open.SendTo(buf, -1, anywhere, never));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, open.SendTo(nullptr, 4, anywhere, never));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, open.RecvFrom(buf, -1, &out, never));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, open.Read(nullptr, 4, never));
    ASSERT_EQ(OK, open.Connect(anywhere));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, open.Write(buf, -1, never));
  });
}

// Checks datagram content without trusting any of it: a datagram of 8 bytes
// or more starts with its sequence number and a checksum of the rest;
// shorter ones are recognised by their length and pattern alone.
class Burst {
 public:
  static constexpr int kCount = 10000;
  static constexpr int kMaxLen = 1400;
  static constexpr int kHeadLen = 8;

  static int LengthOf(uint32_t seq) {
    return 1 + static_cast<int>((seq * 7919u) % kMaxLen);
  }

  static void Fill(uint32_t seq, char* data) {
    const int len = LengthOf(seq);
    for (int i = 0; i < len; ++i) data[i] = PatternByte(seq, i);
    if (len >= kHeadLen) {
      uint32_t sum = Checksum(data + kHeadLen, len - kHeadLen);
      std::memcpy(data, &seq, 4);
      std::memcpy(data + 4, &sum, 4);
    }
  }

  // Accounts for one received datagram. Loopback keeps the order of one
  // sender's datagrams, so a gap is a loss.
  void Received(const char* data, int len) {
    for (uint32_t seq = next_; seq < next_ + 64 && seq < kCount; ++seq) {
      if (Matches(seq, data, len)) {
        lost_ += static_cast<int>(seq - next_);
        next_ = seq + 1;
        ++received_;
        return;
      }
    }
    ++corrupt_;
  }

  bool complete() const { return next_ == kCount; }
  int received() const { return received_; }
  // Gaps before the last datagram received.
  int lost() const { return lost_; }
  // Everything sent and not received, the tail included.
  int missing() const { return kCount - received_; }
  int corrupt() const { return corrupt_; }

 private:
  static char PatternByte(uint32_t seq, int i) {
    return static_cast<char>((seq * 31u + static_cast<uint32_t>(i) * 13u) >> 1);
  }

  static uint32_t Checksum(const char* data, int len) {
    uint32_t hash = 2166136261u;
    for (int i = 0; i < len; ++i) {
      hash = (hash ^ static_cast<unsigned char>(data[i])) * 16777619u;
    }
    return hash;
  }

  static bool Matches(uint32_t seq, const char* data, int len) {
    if (len != LengthOf(seq)) return false;
    if (len >= kHeadLen) {
      uint32_t got_seq, got_sum;
      std::memcpy(&got_seq, data, 4);
      std::memcpy(&got_sum, data + 4, 4);
      if (got_seq != seq) return false;
      if (got_sum != Checksum(data + kHeadLen, len - kHeadLen)) return false;
    }
    for (int i = len >= kHeadLen ? kHeadLen : 0; i < len; ++i) {
      if (data[i] != PatternByte(seq, i)) return false;
    }
    return true;
  }

  uint32_t next_ = 0;
  int received_ = 0;
  int lost_ = 0;
  int corrupt_ = 0;
};

// Both ends on the IO thread: the sender keeps at most kWindow datagrams
// ahead of the receiver, far less than the socket buffer holds, so loopback
// has no reason to drop any. Should some be lost anyway, a timer moves the
// window on, and the run ends a while after the last send.
class BurstRun : public std::enable_shared_from_this<BurstRun> {
 public:
  static constexpr int kWindow = 32;

  BurstRun(UDPSocketLibuv* sender, UDPSocketLibuv* receiver,
           const IPEndPoint& destination, TestIOThread* io,
           CompletionOnceCallback done)
      : sender_(sender),
        receiver_(receiver),
        destination_(destination),
        io_(io),
        done_(std::move(done)),
        send_buf_(std::make_shared<IOBufferWithSize>(Burst::kMaxLen)),
        recv_buf_(std::make_shared<IOBufferWithSize>(Burst::kMaxLen + 1)) {}

  void Start() {
    Receive();
    SendNext();
  }

  const Burst& burst() const { return burst_; }
  int send_errors() const { return send_errors_; }

 private:
  // Runs `task` on this run after `delay`, unless the run is gone by then.
  void PostDelayed(void (BurstRun::*task)(), absl::Duration delay) {
    std::weak_ptr<BurstRun> weak = weak_from_this();
    io_->PostDelayed(
        [weak, task] {
          if (auto run = weak.lock()) ((*run).*task)();
        },
        delay);
  }

  void Receive() {
    // One byte more than any datagram sent, so an overlong one shows.
    int rv = receiver_->Read(recv_buf_, Burst::kMaxLen + 1,
                             [this](int result) { OnReceived(result); });
    if (rv != ERR_IO_PENDING) Finish(rv);
  }

  void OnReceived(int result) {
    if (result < 0) return Finish(result);
    burst_.Received(recv_buf_->data(), result);
    if (burst_.complete()) return Finish(OK);
    Receive();
    if (stalled_) SendNext();
  }

  void SendNext() {
    stalled_ = false;
    if (finished_ || sending_ || sent_ == Burst::kCount) return;
    const int accounted = burst_.received() + burst_.lost() + window_skips_;
    if (sent_ - accounted >= kWindow) {
      stalled_ = true;
      stalled_at_ = sent_;
      PostDelayed(&BurstRun::OnStallTimeout, absl::Milliseconds(200));
      return;
    }
    const uint32_t seq = static_cast<uint32_t>(sent_);
    Burst::Fill(seq, send_buf_->data());
    sending_ = true;
    int rv = sender_->SendTo(send_buf_, Burst::LengthOf(seq), destination_,
                             [this](int result) { OnSent(result); });
    if (rv != ERR_IO_PENDING) OnSent(rv);
  }

  void OnStallTimeout() {
    if (finished_ || !stalled_ || sent_ != stalled_at_) return;
    // The receiver made no progress: count the window as gone.
    window_skips_ += kWindow;
    SendNext();
  }

  void OnSent(int result) {
    sending_ = false;
    ++sent_;
    if (result < 0) ++send_errors_;
    if (sent_ == Burst::kCount) {
      // The tail may have been lost: stop waiting a while after the last send.
      PostDelayed(&BurstRun::FinishAfterLastSend, absl::Seconds(2));
      return;
    }
    SendNext();
  }

  void FinishAfterLastSend() { Finish(OK); }

  void Finish(int result) {
    if (finished_) return;
    finished_ = true;
    std::move(done_)(result);
  }

  UDPSocketLibuv* sender_;
  UDPSocketLibuv* receiver_;
  IPEndPoint destination_;
  TestIOThread* io_;
  CompletionOnceCallback done_;
  std::shared_ptr<IOBufferWithSize> send_buf_;
  std::shared_ptr<IOBufferWithSize> recv_buf_;
  Burst burst_;
  int sent_ = 0;
  int stalled_at_ = 0;
  int window_skips_ = 0;
  int send_errors_ = 0;
  bool sending_ = false;
  bool stalled_ = false;
  bool finished_ = false;
};

TEST_P(UDPSocketLibuvLoopbackTest, BurstOfCheckedDatagrams) {
  TestCompletionCallback done;
  std::shared_ptr<BurstRun> run;
  io_.Run([&] {
    EXPECT_EQ(OK, b_->SetReceiveBufferSize(1024 * 1024));
    run = std::make_shared<BurstRun>(a_.get(), b_.get(), b_address_, &io_,
                                     done.callback());
    run->Start();
  });
  EXPECT_EQ(OK, done.WaitForResult());
  io_.Run([&] {
    // The sockets go first, so no callback can reach `run` afterwards.
    a_.reset();
    b_.reset();
    const Burst& burst = run->burst();
    RecordProperty("missing", burst.missing());
    EXPECT_EQ(0, run->send_errors());
    EXPECT_EQ(0, burst.corrupt());
    // Paced far below the socket buffer, so none should be missing, but a
    // loaded machine may still drop a few.
    EXPECT_LE(burst.missing(), Burst::kCount / 100);
    run.reset();
  });
}

}  // namespace
}  // namespace lumo
