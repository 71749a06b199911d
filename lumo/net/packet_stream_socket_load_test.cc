// Many packet connections at once against an echo server on one IO thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/packet_stream_socket.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/testing/big_endian_framing.h"
#include "lumo/net/testing/loopback.h"
#include "lumo/net/testing/test_io_thread.h"

namespace lumo {
namespace {

using testing::BigEndianLength;
using testing::TestIOThread;

constexpr unsigned int kHeadLen = testing::kBigEndianHeadLen;
constexpr int kConnections = 1000;
constexpr int kPacketsPerConnection = 100;
// With the 4-byte head this allows packets of up to 65540 bytes, far below kMaxPacketLength but
// well above the 1024-byte initial capacity, so larger packets force the receive buffers on both
// sides to grow.
constexpr uint32_t kMaxBodyLen = 64 * 1024;

// Packet `index` of connection `connection`: a random body of 1 byte to
// 64 KiB (sizes spread evenly over the powers of two, so both tiny and
// large packets are common), filled with bytes that depend on both numbers.
std::shared_ptr<IOBufferWithSize> MakePacket(int connection, int index) {
  // The seed depends on nothing but the two numbers, so a packet can be rebuilt at will. Indexes
  // stay below 7919, so no two packets of the run share a seed: connection 2, index 5 gives 15843.
  std::mt19937 rng(static_cast<uint32_t>(connection * 7919 + index));
  uint32_t body_len;
  // Pin the smallest and the largest body, which the random draw below might miss.
  if (connection == 0 && index == 0) {
    body_len = 1;
  } else if (connection == 0 && index == 1) {
    body_len = kMaxBodyLen;
  } else {
    // `bits` is 0 to 16. With 0 the body is 1 byte, with 10 it is 1 to 1024 bytes, and with 16 it
    // is 1 to 65536, which is exactly kMaxBodyLen.
    uint32_t bits = rng() % 17;
    body_len = 1 + rng() % (1u << bits);
  }
  uint32_t total = kHeadLen + body_len;
  auto packet = std::make_shared<IOBufferWithSize>(static_cast<int>(total));
  auto* bytes = reinterpret_cast<unsigned char*>(packet->data());
  bytes[0] = static_cast<unsigned char>(total >> 24);
  bytes[1] = static_cast<unsigned char>(total >> 16);
  bytes[2] = static_cast<unsigned char>(total >> 8);
  bytes[3] = static_cast<unsigned char>(total);
  // The xorshift steps below would turn a zero state into zeros for the whole body, so the lowest
  // bit is forced on.
  uint32_t x = rng() | 1;
  for (uint32_t i = kHeadLen; i < total; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<unsigned char>(x);
  }
  return packet;
}

// A packet socket that sends queued packets one at a time.
class Sender {
 public:
  explicit Sender(PacketStreamSocket* socket) : socket_(socket) {}

  // PacketStreamSocket refuses a write while another is in progress, so a packet that arrives
  // meanwhile waits in the queue until the write callback calls SendNext.
  void Send(std::shared_ptr<IOBufferWithSize> packet) {
    queue_.push_back(std::move(packet));
    if (!writing_) SendNext();
  }

  int errors() const { return errors_; }

 private:
  void SendNext() {
    // A write that finishes at once does not run its callback, so this loop goes on to the next
    // packet itself. A pending write leaves the loop, and its callback resumes it.
    while (!queue_.empty()) {
      std::shared_ptr<IOBufferWithSize> packet = std::move(queue_.front());
      queue_.pop_front();
      int len = packet->size();
      int rv = socket_->Write(packet, len, [this, len](int result) {
        writing_ = false;
        if (result != len) ++errors_;
        SendNext();
      });
      if (rv == ERR_IO_PENDING) {
        writing_ = true;
        return;
      }
      if (rv != len) ++errors_;
    }
  }

  // Not owned. Owners declare the socket before the Sender, so the socket is destroyed after it.
  PacketStreamSocket* socket_;
  std::deque<std::shared_ptr<IOBufferWithSize>> queue_;
  bool writing_ = false;
  int errors_ = 0;
};

// Echoes every packet of every connection it accepts. Lives on one IO
// thread.
class EchoServer {
 public:
  int Start() {
    // Port 0 lets the system pick a free port; address() reports which one it chose.
    int rv = listener_.Listen(IPEndPoint(IPAddress::IPv4Localhost(), 0), 1024);
    if (rv != OK) return rv;
    AcceptNext();
    return OK;
  }

  IPEndPoint address() const {
    IPEndPoint local;
    listener_.GetLocalAddress(&local);
    return local;
  }

  size_t live_connections() const { return connections_.size(); }
  int accepted() const { return accepted_; }
  int errors() const { return errors_; }

 private:
  struct Connection {
    PacketStreamSocket socket;
    Sender sender{&socket};
  };

  void AcceptNext() {
    for (;;) {
      // A connection that is ready at once is handled by the loop. For a pending accept, the
      // callback handles the result and then calls AcceptNext to wait for another connection.
      int rv = listener_.Accept(&accepted_socket_, [this](int result) {
        OnAccepted(result);
        AcceptNext();
      });
      if (rv == ERR_IO_PENDING) return;
      OnAccepted(rv);
      if (rv != OK) return;
    }
  }

  void OnAccepted(int result) {
    if (result != OK) {
      ++errors_;
      return;
    }
    ++accepted_;
    // The callbacks below keep an iterator and a reference to this element. A std::list keeps both
    // valid while other connections are added and erased.
    connections_.emplace_front();
    auto it = connections_.begin();
    Connection& connection = *it;
    connection.socket.AdoptConnectedStreamSocket(std::move(accepted_socket_));
    connection.socket.SetPacketInfo(kHeadLen, BigEndianLength, 1024);
    // Set before reading starts, because starting to read may already run it. It takes the error
    // count first, since erase destroys the Connection together with the socket that is making
    // this call.
    connection.socket.SetOnCloseCallback([this, it](PacketStreamSocket*) {
      errors_ += it->sender.errors();
      connections_.erase(it);
    });
    connection.socket.SetOnReceivePacketCallback(
        [&connection](PacketStreamSocket*,
                      absl::Span<const unsigned char> packet) {
          // The echo may wait in the queue or finish after this call, when the span is no longer
          // valid, so the bytes are copied.
          auto copy = std::make_shared<IOBufferWithSize>(packet.size());
          std::memcpy(copy->data(), packet.data(), packet.size());
          connection.sender.Send(std::move(copy));
        });
  }

  TCPServerSocket listener_;
  std::unique_ptr<StreamSocket> accepted_socket_;
  std::list<Connection> connections_;
  int accepted_ = 0;
  int errors_ = 0;
};

// Sends its packets one after the other and checks every echo byte for
// byte. Lives on one IO thread.
class EchoClient {
 public:
  EchoClient(int id, std::function<void(EchoClient*)> on_done)
      : id_(id), on_done_(std::move(on_done)) {}

  void Start(const IPEndPoint& server) {
    transport_ =
        std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{server});
    int rv = transport_->Connect([this](int result) { OnConnected(result); });
    if (rv != ERR_IO_PENDING) OnConnected(rv);
  }

  bool ok() const { return ok_; }
  int verified() const { return verified_; }

 private:
  void OnConnected(int result) {
    // A failed connect still counts as finished, so the test need not wait for its timeout.
    if (result != OK) return Finish(false);
    socket_.AdoptConnectedStreamSocket(std::move(transport_));
    socket_.SetPacketInfo(kHeadLen, BigEndianLength, 1024);
    socket_.SetOnCloseCallback([this](PacketStreamSocket*) { Finish(false); });
    socket_.SetOnReceivePacketCallback(
        [this](PacketStreamSocket*, absl::Span<const unsigned char> packet) {
          OnPacket(packet);
        });
    SendNext();
  }

  // verified_ is also the index of the next packet. One packet is under way at a time, so
  // expected_ is always the one whose echo comes next.
  void SendNext() {
    expected_ = MakePacket(id_, verified_);
    sender_.Send(expected_);
  }

  void OnPacket(absl::Span<const unsigned char> packet) {
    if (done_) return;
    if (packet.size() != static_cast<size_t>(expected_->size()) ||
        std::memcmp(packet.data(), expected_->data(), packet.size()) != 0) {
      return Finish(false);
    }
    if (++verified_ == kPacketsPerConnection) return Finish(true);
    SendNext();
  }

  void Finish(bool ok) {
    // The first outcome stands: a close after the last echo changes nothing, and on_done_ runs
    // once per client.
    if (done_) return;
    done_ = true;
    ok_ = ok && sender_.errors() == 0;
    on_done_(this);
  }

  const int id_;
  std::function<void(EchoClient*)> on_done_;
  std::unique_ptr<StreamSocket> transport_;
  PacketStreamSocket socket_;
  Sender sender_{&socket_};
  std::shared_ptr<IOBufferWithSize> expected_;
  int verified_ = 0;
  bool done_ = false;
  bool ok_ = false;
};

TEST(PacketStreamSocketLoadTest, ThousandConnectionsEchoRandomPackets) {
  TestIOThread server_io("echo-server-io");
  TestIOThread client_io("echo-client-io");

  std::unique_ptr<EchoServer> server;
  IPEndPoint server_address;
  server_io.Run([&] {
    server = std::make_unique<EchoServer>();
    ASSERT_EQ(OK, server->Start());
    server_address = server->address();
  });

  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::unique_ptr<EchoClient>> clients;
  client_io.Run([&] {
    for (int i = 0; i < kConnections; ++i) {
      clients.push_back(std::make_unique<EchoClient>(i, [&](EchoClient*) {
        // Runs on the client IO thread while the test thread waits, hence the lock around the
        // counter.
        std::lock_guard<std::mutex> lock(mutex);
        ++done;
        cv.notify_all();
      }));
    }
    for (auto& client : clients) client->Start(server_address);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(4),
                            [&] { return done == kConnections; }))
        << done << " of " << kConnections << " connections finished";
  }

  int ok = 0;
  long long verified = 0;
  // Clients belong to this thread, so they are read and destroyed here. Destroying them closes
  // their connections, which the server's drain below depends on.
  client_io.Run([&] {
    for (auto& client : clients) {
      if (client->ok()) ++ok;
      verified += client->verified();
    }
    clients.clear();
  });
  EXPECT_EQ(kConnections, ok);
  EXPECT_EQ(static_cast<long long>(kConnections) * kPacketsPerConnection,
            verified);
  EXPECT_TRUE(testing::WaitForNoTCPHandles(client_io));

  // The server sees every client go and drops its side.
  bool drained = false;
  // Poll on the server's thread, which owns the list. 9000 tries with 10 ms pauses allow at least
  // 90 seconds.
  for (int i = 0; i < 9000 && !drained; ++i) {
    server_io.Run([&] { drained = server->live_connections() == 0; });
    if (!drained) testing::SleepFor(absl::Milliseconds(10));
  }
  EXPECT_TRUE(drained);
  server_io.Run([&] {
    EXPECT_EQ(kConnections, server->accepted());
    // Write errors are added when a connection closes, so this total is complete only after the
    // drain.
    EXPECT_EQ(0, server->errors());
    server.reset();
  });
  EXPECT_TRUE(testing::WaitForNoTCPHandles(server_io));
}

}  // namespace
}  // namespace lumo
