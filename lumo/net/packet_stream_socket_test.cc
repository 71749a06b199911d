#include "lumo/net/packet_stream_socket.h"

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/testing/big_endian_framing.h"
#include "lumo/net/testing/log_capture.h"
#include "lumo/net/testing/loopback.h"
#include "lumo/net/testing/packet_stream_socket_test_peer.h"
#include "lumo/net/testing/read_ahead_stream_socket.h"
#include "lumo/net/testing/test_io_thread.h"
#include "lumo/net/transport_client_socket.h"

namespace lumo {
namespace {

using testing::BigEndianLength;
using testing::LogCapture;
using testing::TestCompletionCallback;
using testing::TestIOThread;

constexpr unsigned int kHeadLen = testing::kBigEndianHeadLen;
constexpr unsigned int kInitialCapacity = 1024;
constexpr char kLogFile[] = "lumo/net/packet_stream_socket";

// Writes the length in big-endian order without checking it, so tests can announce impossible
// lengths. 5242881 becomes the bytes 00 50 00 01.
std::string Head(uint32_t total_len) {
  std::string head(4, '\0');
  head[0] = static_cast<char>(total_len >> 24);
  head[1] = static_cast<char>(total_len >> 16);
  head[2] = static_cast<char>(total_len >> 8);
  head[3] = static_cast<char>(total_len);
  return head;
}

// A packet of `total_len` bytes whose body is a pattern seeded by `seed`.
std::string Packet(uint32_t total_len, unsigned char seed = 0) {
  // The announced length includes the head, so Packet(4) is a head with no body.
  std::string packet = Head(total_len);
  for (uint32_t i = kHeadLen; i < total_len; ++i) {
    // The pattern repeats only every 256 bytes, so lost or shifted bytes show up in a comparison.
    // Packet(10, 1) starts its body with 1 + 4 * 7 = 29, and a different seed tells packets of
    // equal length apart.
    packet.push_back(static_cast<char>(seed + i * 7));
  }
  return packet;
}

// How the packet socket reaches the connection: straight through the TCP
// client socket (every read completes later), or through a read-ahead layer
// (reads may complete at once).
enum class Transport { kDirect, kReadAhead };

class PacketStreamSocketTest : public ::testing::TestWithParam<Transport> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        testing::MakeConnectedPair(io_, IPAddress::IPv4Localhost(), &pair_));
    // The client end becomes the raw peer and the server end goes under the packet socket. Reading
    // is not started here, so a test can still change the framing or the close callback first.
    io_.Run([&] {
      peer_ = std::move(pair_.client);
      std::unique_ptr<StreamSocket> transport = std::move(pair_.server);
      if (GetParam() == Transport::kReadAhead) {
        transport = std::make_unique<testing::ReadAheadStreamSocket>(
            std::move(transport));
      }
      socket_ = std::make_unique<PacketStreamSocket>();
      socket_->AdoptConnectedStreamSocket(std::move(transport));
      socket_->SetPacketInfo(kHeadLen, BigEndianLength, kInitialCapacity);
      socket_->SetOnCloseCallback([this](PacketStreamSocket* socket) {
        EXPECT_EQ(socket_.get(), socket);
        std::lock_guard<std::mutex> lock(mutex_);
        ++closes_;
        cv_.notify_all();
      });
    });
  }

  void TearDown() override {
    // Both ends are destroyed on their IO thread. The wait that follows makes a test fail when it
    // leaves a TCP handle open.
    io_.Run([&] {
      socket_.reset();
      peer_.reset();
    });
    EXPECT_TRUE(testing::WaitForNoTCPHandles(io_));
  }

  // Replaces the connection (and the packet socket) with a fresh one.
  void Reconnect() {
    // The old connection is torn down before the records are cleared, so none of its callbacks can
    // add to the fresh ones. log_ is not cleared and keeps the messages of earlier connections.
    TearDown();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closes_ = 0;
      packets_.clear();
    }
    SetUp();
  }

  // Starts reading; every packet is recorded, then `on_packet` runs.
  void StartReading(std::function<void(PacketStreamSocket*)> on_packet = {}) {
    io_.Run([&] {
      socket_->SetOnReceivePacketCallback(
          [this, on_packet](PacketStreamSocket* socket,
                            absl::Span<const unsigned char> packet) {
            {
              // The lock ends before on_packet runs, because on_packet may lead to a callback that
              // takes the same mutex. A waiter can therefore wake while on_packet is still
              // running.
              std::lock_guard<std::mutex> lock(mutex_);
              // The span is valid only during the call, so the record is a copy.
              packets_.emplace_back(
                  reinterpret_cast<const char*>(packet.data()), packet.size());
              cv_.notify_all();
            }
            if (on_packet) on_packet(socket);
          });
    });
  }

  // Sends `data` from the peer in one write.
  void PeerWrite(const std::string& data) {
    TestCompletionCallback callback;
    // Starts as an error, so a result that was not filled in cannot pass for success.
    int rv = ERR_FAILED;
    io_.Run([&] {
      rv = peer_->Write(std::make_shared<StringIOBuffer>(data),
                        static_cast<int>(data.size()), callback.callback());
    });
    ASSERT_EQ(static_cast<int>(data.size()), callback.GetResult(rv));
  }

  // Reads exactly `len` bytes on the peer; fewer when the stream ends.
  std::string PeerRead(int len) {
    std::string out;
    auto buf = std::make_shared<IOBufferWithSize>(64 * 1024);
    while (static_cast<int>(out.size()) < len) {
      TestCompletionCallback callback;
      int rv = ERR_FAILED;
      // Asks for no more than is still missing, so bytes of a later packet stay in the stream for
      // the next PeerRead.
      int want = std::min(len - static_cast<int>(out.size()), buf->size());
      io_.Run([&] { rv = peer_->Read(buf, want, callback.callback()); });
      rv = callback.GetResult(rv);
      // End of stream and errors both stop the loop. The caller gets a short string, which then
      // fails its comparison.
      if (rv <= 0) break;
      out.append(buf->data(), rv);
    }
    return out;
  }

  // Whether the peer sees the connection end: end of stream, or a reset
  // when the packet socket closed with bytes it had not read.
  bool PeerSeesClose() {
    int rv = PeerReadResult();
    return rv == 0 || rv == ERR_CONNECTION_RESET;
  }

  // The result of one read on the peer.
  int PeerReadResult() {
    TestCompletionCallback callback;
    int rv = ERR_FAILED;
    io_.Run([&] {
      rv = peer_->Read(std::make_shared<IOBufferWithSize>(16), 16,
                       callback.callback());
    });
    return callback.GetResult(rv);
  }

  // Returns once at least `count` packets are recorded, or false after 90 seconds. Surplus packets
  // do not make it fail, so tests also compare the whole list or its size.
  bool WaitForPackets(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(90),
                        [&] { return packets_.size() >= count; });
  }

  bool WaitForCloses(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(90),
                        [&] { return closes_ >= count; });
  }

  // Returns a copy, because the IO thread may append to the list while the test looks at it.
  std::vector<std::string> packets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
  }

  int closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
  }

  int ReceiveBufferCapacity() {
    int capacity = -1;
    io_.Run([&] {
      // A callback may have destroyed the socket already; -1 stands for that.
      capacity =
          socket_ ? PacketStreamSocketTestPeer::ReceiveBufferCapacity(*socket_)
                  : -1;
    });
    return capacity;
  }

  // Waits until the packet socket has received `len` bytes of the current
  // packet.
  bool WaitForReceivedLength(unsigned int len) {
    for (int i = 0; i < 9000; ++i) {
      unsigned int received = 0;
      io_.Run([&] {
        received = PacketStreamSocketTestPeer::ReceivedLength(*socket_);
      });
      // The match must be exact, so a test has to stop sending at `len` bytes, inside a packet.
      // Once the packet is complete it is delivered and its bytes no longer count as waiting.
      if (received == len) return true;
      testing::SleepFor(absl::Milliseconds(10));
    }
    return false;
  }

  LogCapture log_;
  TestIOThread io_;
  // Holds the two ends only briefly: SetUp moves them on to peer_ and the packet socket.
  testing::ConnectedPair pair_;
  std::unique_ptr<StreamSocket> peer_;
  std::unique_ptr<PacketStreamSocket> socket_;

  // Guards packets_ and closes_, which callbacks change on the IO thread. cv_ is notified after
  // each change.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> packets_;
  int closes_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Transports, PacketStreamSocketTest,
                         ::testing::Values(Transport::kDirect,
                                           Transport::kReadAhead),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kDirect
                                      ? "Direct"
                                      : "ReadAhead";
                         });

TEST_P(PacketStreamSocketTest, PacketInThreePieces) {
  StartReading();
  const std::string packet = Packet(10);
  // The first piece ends inside the head. The second brings the total to 7 bytes, which is the
  // head and 3 of the 6 body bytes, and the third completes the packet. The sleeps make it likely
  // that the pieces arrive in separate reads.
  PeerWrite(packet.substr(0, 2));
  testing::SleepFor(absl::Milliseconds(30));
  PeerWrite(packet.substr(2, 5));
  testing::SleepFor(absl::Milliseconds(30));
  EXPECT_TRUE(packets().empty());
  PeerWrite(packet.substr(7, 3));
  ASSERT_TRUE(WaitForPackets(1));
  EXPECT_EQ(std::vector<std::string>{packet}, packets());
}

TEST_P(PacketStreamSocketTest, PeerWritesByteByByte) {
  io_.Run([&] {
    auto* peer = dynamic_cast<TransportClientSocket*>(peer_.get());
    ASSERT_TRUE(peer);
    // Turns off Nagle's algorithm, so single bytes are not held back to be sent together.
    EXPECT_TRUE(peer->SetNoDelay(true));
  });
  StartReading();
  const std::string packet = Packet(300, 3);
  // Stops one byte short. 299 of the 300 bytes must not produce a packet, and the last byte must.
  for (size_t i = 0; i + 1 < packet.size(); ++i) {
    PeerWrite(packet.substr(i, 1));
  }
  testing::SleepFor(absl::Milliseconds(30));
  EXPECT_TRUE(packets().empty());
  PeerWrite(packet.substr(packet.size() - 1));
  ASSERT_TRUE(WaitForPackets(1));
  EXPECT_EQ(std::vector<std::string>{packet}, packets());
}

TEST_P(PacketStreamSocketTest, BackToBackPacketsInOneSegment) {
  StartReading();
  const std::string first = Packet(10, 1);
  const std::string second = Packet(20, 2);
  const std::string third = Packet(kHeadLen + 1, 3);
  PeerWrite(first + second + third);
  ASSERT_TRUE(WaitForPackets(3));
  EXPECT_EQ((std::vector<std::string>{first, second, third}), packets());
  EXPECT_EQ(0, closes());
}

TEST_P(PacketStreamSocketTest, PacketOfOnlyAHeadIsDeliveredAtOnce) {
  StartReading();
  const std::string empty = Packet(kHeadLen);
  const std::string next = Packet(12, 5);
  // Sent alone, with the next packet held back until this one has arrived. A socket that waited
  // for body bytes after the head would make the wait time out.
  PeerWrite(empty);
  ASSERT_TRUE(WaitForPackets(1));
  PeerWrite(next);
  ASSERT_TRUE(WaitForPackets(2));
  EXPECT_EQ((std::vector<std::string>{empty, next}), packets());
  EXPECT_EQ(0, closes());
}

TEST_P(PacketStreamSocketTest, MalformedHeadsCloseTheSocket) {
  struct Case {
    uint32_t announced;
    const char* message;
  };
  // Lengths just outside both limits, 3 below the 4-byte head and 5242881 above the maximum of
  // 5242880, plus the extremes 0 and 0xFFFFFFFF. The last would look like -1 if it were handled as
  // a signed number.
  const Case cases[] = {
      {3,
       "recv packet len is less than head len, recv_packet_total_len:3, "
       "packet_head_len:4"},
      {0,
       "recv packet len is less than head len, recv_packet_total_len:0, "
       "packet_head_len:4"},
      {5242881,
       "recv packet total len exceed max len, recv_packet_total_len:5242881"},
      {0xFFFFFFFF,
       "recv packet total len exceed max len, "
       "recv_packet_total_len:4294967295"},
  };
  // One connection per case: each case ends its connection.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The first case uses the connection from SetUp.
    if (&c != &cases[0]) Reconnect();
    StartReading();
    PeerWrite(Head(c.announced) + "more bytes");
    ASSERT_TRUE(WaitForCloses(1));
    EXPECT_TRUE(PeerSeesClose());
    // The log survives Reconnect, but each case has its own message, so the count is still 1.
    EXPECT_EQ(1, log_.Count(0, c.message));
    EXPECT_TRUE(packets().empty());
    testing::SleepFor(absl::Milliseconds(20));
    // Checked again after a pause: the bytes behind the bad head must not cause a second close.
    EXPECT_EQ(1, closes());
  }
}

TEST_P(PacketStreamSocketTest, LargestPacketIsAccepted) {
  StartReading();
  // The limit itself is allowed: this packet is 5242880 bytes long, one less than the length
  // refused above.
  const std::string packet = Packet(PacketStreamSocket::kMaxPacketLength, 9);
  PeerWrite(packet);
  ASSERT_TRUE(WaitForPackets(1));
  ASSERT_EQ(packet.size(), packets()[0].size());
  // Compared with == inside EXPECT_TRUE, so a failure does not print two strings of 5 MiB.
  EXPECT_TRUE(packets()[0] == packet);
  // This is 128 bytes more than the packet, 5242880 + 128, the same surplus that turns 2000 into
  // 2128 in the next test.
  EXPECT_EQ(5243008, ReceiveBufferCapacity());
  EXPECT_EQ(0, closes());
}

TEST_P(PacketStreamSocketTest, ReceiveBufferGrowsAndNeverShrinks) {
  StartReading();
  EXPECT_EQ(static_cast<int>(kInitialCapacity), ReceiveBufferCapacity());
  const std::string big = Packet(2000, 4);
  PeerWrite(big.substr(0, kHeadLen));
  ASSERT_TRUE(WaitForReceivedLength(kHeadLen));
  // Grown as soon as the head announced the length, before the body came.
  EXPECT_EQ(2128, ReceiveBufferCapacity());
  PeerWrite(big.substr(kHeadLen));
  ASSERT_TRUE(WaitForPackets(1));
  EXPECT_EQ(big, packets()[0]);

  const std::string small = Packet(10, 6);
  // 2100 is longer than the first big packet but still fits in 2128 bytes, so the capacity must
  // stay as it is.
  const std::string medium = Packet(2100, 7);
  PeerWrite(small + medium);
  ASSERT_TRUE(WaitForPackets(3));
  EXPECT_EQ(small, packets()[1]);
  EXPECT_EQ(medium, packets()[2]);
  EXPECT_EQ(2128, ReceiveBufferCapacity());
}

TEST_P(PacketStreamSocketTest, InitialCapacityBelowHeadLength) {
  // Replaces the framing from SetUp. The capacity of 1 is raised to the 4 bytes of a head, and the
  // 9-byte packet then needs the buffer to grow.
  io_.Run([&] { socket_->SetPacketInfo(kHeadLen, BigEndianLength, 1); });
  StartReading();
  const std::string packet = Packet(9, 2);
  PeerWrite(packet);
  ASSERT_TRUE(WaitForPackets(1));
  EXPECT_EQ(packet, packets()[0]);
}

TEST_P(PacketStreamSocketTest, PacketCallbackDestroysTheSocket) {
  // Destroys the socket in the middle of its own delivery. The second packet was sent in the same
  // write and must not be delivered.
  StartReading([this](PacketStreamSocket* socket) { socket_.reset(); });
  PeerWrite(Packet(10, 1) + Packet(10, 2));
  ASSERT_TRUE(WaitForPackets(1));
  // The packet is recorded before the callback destroys the socket, so the wait above can return
  // too early. This read waits for the connection to end.
  EXPECT_TRUE(PeerSeesClose());
  testing::SleepFor(absl::Milliseconds(30));
  EXPECT_EQ(1u, packets().size());
  EXPECT_EQ(0, closes());
  EXPECT_TRUE(log_.RecordsFrom(kLogFile).empty());
}

TEST_P(PacketStreamSocketTest, PacketCallbackCloses) {
  // Unlike the test above, the object survives here, but Close must stop delivery just the same
  // and must not run the close callback.
  StartReading([](PacketStreamSocket* socket) { socket->Close(); });
  PeerWrite(Packet(10, 1) + Packet(10, 2));
  ASSERT_TRUE(WaitForPackets(1));
  EXPECT_TRUE(PeerSeesClose());
  testing::SleepFor(absl::Milliseconds(30));
  EXPECT_EQ(1u, packets().size());
  EXPECT_EQ(0, closes());
  std::vector<LogCapture::Record> records = log_.RecordsFrom(kLogFile);
  ASSERT_EQ(1u, records.size());
  // Both packets came with the one read that completed later (reads take
  // everything there is), and the second one is not delivered.
  EXPECT_EQ(0, records[0].level);
  EXPECT_EQ("stream socket already closed", records[0].message);
}

TEST_P(PacketStreamSocketTest, PeerCloses) {
  StartReading();
  PeerWrite(Packet(10));
  ASSERT_TRUE(WaitForPackets(1));
  io_.Run([&] { peer_->Disconnect(); });
  ASSERT_TRUE(WaitForCloses(1));
  testing::SleepFor(absl::Milliseconds(30));
  EXPECT_EQ(1, closes());
  EXPECT_EQ(1, log_.Count(0, "server closed stream socket"));
  io_.Run([&] {
    ASSERT_TRUE(socket_);
    // The socket object outlives its connection and refuses the write. A null callback is fine,
    // because it would run only after ERR_IO_PENDING.
    EXPECT_EQ(ERR_SOCKET_NOT_CONNECTED,
              socket_->Write(std::make_shared<StringIOBuffer>(Packet(8)), 8,
                             nullptr));
  });
}

TEST_P(PacketStreamSocketTest, CloseCallbackMayDestroyTheSocket) {
  io_.Run([&] {
    socket_->SetOnCloseCallback([this](PacketStreamSocket*) {
      // Reset before the count goes up, so the socket is already gone when WaitForCloses returns.
      socket_.reset();
      std::lock_guard<std::mutex> lock(mutex_);
      ++closes_;
      cv_.notify_all();
    });
  });
  StartReading();
  io_.Run([&] { peer_->Disconnect(); });
  ASSERT_TRUE(WaitForCloses(1));
  io_.Run([&] { EXPECT_FALSE(socket_); });
}

TEST_P(PacketStreamSocketTest, HostCloseRunsNoCloseCallback) {
  StartReading();
  io_.Run([&] { socket_->Close(); });
  EXPECT_TRUE(PeerSeesClose());
  testing::SleepFor(absl::Milliseconds(30));
  EXPECT_EQ(0, closes());
}

TEST_P(PacketStreamSocketTest, WriteWithWrongLengthSendsNothing) {
  StartReading();
  int rv = OK;
  io_.Run([&] {
    // The head announces 12 bytes, but only 10 are given.
    std::string bad = Packet(12).substr(0, 10);
    rv = socket_->Write(std::make_shared<StringIOBuffer>(bad), 10, nullptr);
  });
  EXPECT_EQ(ERR_INVALID_ARGUMENT, rv);
  EXPECT_EQ(1,
            log_.Count(0, "write packet failed, get pack len error:10 != 12"));

  const std::string good = Packet(16, 8);
  TestCompletionCallback callback;
  // The refused write must not count as one in progress, or this one would return ERR_UNEXPECTED.
  io_.Run([&] {
    rv = socket_->Write(std::make_shared<StringIOBuffer>(good), 16,
                        callback.callback());
  });
  EXPECT_EQ(16, callback.GetResult(rv));
  // The first bytes the peer sees are the good packet's.
  EXPECT_EQ(good, PeerRead(16));
}

TEST_P(PacketStreamSocketTest, WriteCompletesLaterWithFullLength) {
  StartReading();
  // Large enough that the transport is expected not to take it all at once while the peer is not
  // reading, which leaves the write pending.
  const int kLen = 4 * 1024 * 1024;
  const std::string packet = Packet(kLen, 1);
  TestCompletionCallback callback;
  TestCompletionCallback overlapping;
  int rv = OK;
  int second_rv = OK;
  io_.Run([&] {
    rv = socket_->Write(std::make_shared<StringIOBuffer>(packet), kLen,
                        callback.callback());
    // Issued in the same task, so the first write has had no chance to complete in between.
    second_rv = socket_->Write(std::make_shared<StringIOBuffer>(Packet(8)), 8,
                               overlapping.callback());
  });
  ASSERT_EQ(ERR_IO_PENDING, rv);
  EXPECT_EQ(ERR_UNEXPECTED, second_rv);
  std::string received = PeerRead(kLen);
  EXPECT_TRUE(received == packet);
  // The transport takes the packet in parts, but the callback gets the length of the whole packet.
  EXPECT_EQ(kLen, callback.WaitForResult());
  testing::SleepFor(absl::Milliseconds(30));
  // One completion for the accepted write and none for the refused one.
  EXPECT_EQ(1, callback.run_count());
  EXPECT_EQ(0, overlapping.run_count());
}

// A host that sends a batch of packets from one task (the transport holds
// the small ones back and lets them leave together) sees each Write report
// as before: a refused packet sends nothing and the others still go out in
// order, a packet that has to wait completes once with its length, and
// closing or destroying the socket right after the batch loses nothing that
// was reported written.
TEST_P(PacketStreamSocketTest, PacketsWrittenInOneTaskArriveInOrder) {
  enum class End { kKeep, kClose, kDestroy };
  for (End end : {End::kKeep, End::kClose, End::kDestroy}) {
    SCOPED_TRACE(static_cast<int>(end));
    if (end != End::kKeep) Reconnect();
    StartReading();
    const std::string refused = Packet(12).substr(0, 10);
    const std::string large = Packet(4 * 1024 * 1024, 9);
    struct Case {
      std::string packet;
      int want;  // what Write returns
    };
    std::vector<Case> cases = {{Packet(100, 1), 100},
                               {Packet(200, 2), 200},
                               {refused, ERR_INVALID_ARGUMENT},
                               {Packet(300, 3), 300},
                               {Packet(64 * 1024, 4), 64 * 1024},
                               {Packet(50, 5), 50}};
    // Only a connection that stays open waits for a large packet.
    if (end == End::kKeep) cases.push_back({large, ERR_IO_PENDING});
    std::string sent;
    TestCompletionCallback callback;
    io_.Run([&] {
      ASSERT_EQ(OK, socket_->SetSendBufferSize(1024 * 1024));
      for (const Case& c : cases) {
        const int len = static_cast<int>(c.packet.size());
        int rv = socket_->Write(std::make_shared<StringIOBuffer>(c.packet), len,
                                callback.callback());
        EXPECT_EQ(c.want, rv) << len;
        if (rv == len || rv == ERR_IO_PENDING) sent += c.packet;
      }
      if (end == End::kClose) socket_->Close();
      if (end == End::kDestroy) socket_.reset();
    });
    EXPECT_TRUE(PeerRead(static_cast<int>(sent.size())) == sent);
    if (end == End::kKeep) {
      EXPECT_EQ(static_cast<int>(large.size()), callback.WaitForResult());
      testing::SleepFor(absl::Milliseconds(30));
      EXPECT_EQ(1, callback.run_count());
    } else {
      EXPECT_TRUE(PeerSeesClose());
      EXPECT_EQ(0, callback.run_count());
    }
  }
}

// A login handler that hands over to a session handler from inside its
// first packet keeps the connection and the packets that follow.
TEST_P(PacketStreamSocketTest, PacketCallbackReplacesItself) {
  bool replaced = false;
  StartReading([this, &replaced](PacketStreamSocket* socket) {
    if (replaced) return;
    replaced = true;
    // Called while reading is under way, so it only swaps the callback. The login packet is not
    // delivered again.
    socket->SetOnReceivePacketCallback(
        [this](PacketStreamSocket*, absl::Span<const unsigned char> packet) {
          std::lock_guard<std::mutex> lock(mutex_);
          packets_.emplace_back(reinterpret_cast<const char*>(packet.data()),
                                packet.size());
          // The prefix shows which of the two callbacks received the packet.
          packets_.back().insert(0, "session:");
          cv_.notify_all();
        });
  });
  const std::string login = Packet(10, 1);
  const std::string first = Packet(12, 2);
  const std::string second = Packet(14, 3);
  // Each packet is sent after the previous one was recorded, so the test also shows that reading
  // goes on after the swap.
  PeerWrite(login);
  ASSERT_TRUE(WaitForPackets(1));
  PeerWrite(first);
  ASSERT_TRUE(WaitForPackets(2));
  PeerWrite(second);
  ASSERT_TRUE(WaitForPackets(3));
  EXPECT_EQ((std::vector<std::string>{login, "session:" + first,
                                      "session:" + second}),
            packets());
  EXPECT_EQ(0, closes());
  EXPECT_TRUE(log_.RecordsFrom(kLogFile).empty());
}

// The packet-length function sees only whole heads: a shorter write is
// refused before it is called.
std::vector<size_t>* g_length_calls = nullptr;

// PacketLengthFunction is a plain function pointer and cannot carry captured state, so the calls
// are recorded through a global.
bool RecordingLength(absl::Span<const unsigned char> bytes, unsigned int& len) {
  if (g_length_calls) g_length_calls->push_back(bytes.size());
  // Reads the head without looking at the size, as host functions do.
  len = (static_cast<unsigned int>(bytes.data()[0]) << 24) |
        (static_cast<unsigned int>(bytes.data()[1]) << 16) |
        (static_cast<unsigned int>(bytes.data()[2]) << 8) | bytes.data()[3];
  return true;
}

TEST_P(PacketStreamSocketTest, WriteShorterThanHeadIsRefused) {
  std::vector<size_t> calls;
  // Points at a local vector, so it has to be cleared before this test returns.
  g_length_calls = &calls;
  io_.Run([&] { socket_->SetPacketInfo(kHeadLen, RecordingLength, 1024); });
  for (int len : {0, 1, 2, 3}) {
    SCOPED_TRACE(len);
    TestCompletionCallback callback;
    int rv = OK;
    io_.Run([&] {
      // Exactly `len` bytes, so reading beyond them is caught by ASan.
      auto buf = std::make_shared<IOBuffer>(len);
      std::memset(buf->data(), 0, len);
      rv = socket_->Write(std::move(buf), len, callback.callback());
    });
    EXPECT_EQ(ERR_INVALID_ARGUMENT, rv);
    EXPECT_EQ(0, callback.run_count());
  }
  EXPECT_TRUE(calls.empty());
  // A whole packet still goes out.
  const std::string good = Packet(8, 4);
  TestCompletionCallback callback;
  int rv = OK;
  io_.Run([&] {
    rv = socket_->Write(std::make_shared<StringIOBuffer>(good), 8,
                        callback.callback());
  });
  EXPECT_EQ(8, callback.GetResult(rv));
  // The refused writes added nothing, and the good one made a single call with all 8 bytes of the
  // packet, not just its head. Reading was not started, so no received head could add a call.
  EXPECT_EQ(std::vector<size_t>{8}, calls);
  g_length_calls = nullptr;
  EXPECT_EQ(good, PeerRead(8));
}

// A socket whose framing was never set has no length function to check a
// packet with: Write refuses instead of calling through a null pointer, and
// a null buffer is refused too.
TEST(PacketStreamSocketUnframedTest, WriteWithoutPacketInfoIsRefused) {
  TestIOThread io;
  testing::ConnectedPair pair;
  ASSERT_TRUE(
      testing::MakeConnectedPair(io, IPAddress::IPv4Localhost(), &pair));
  int unframed = OK;
  int null_buffer = OK;
  io.Run([&] {
    // Lives and dies inside this task, so the adopted connection is also closed on the IO thread.
    PacketStreamSocket socket;
    socket.AdoptConnectedStreamSocket(std::move(pair.client));
    unframed = socket.Write(std::make_shared<StringIOBuffer>(Packet(8, 4)), 8,
                            [](int) {});
    // With the framing set, the null buffer is the one remaining reason to refuse.
    socket.SetPacketInfo(kHeadLen, BigEndianLength, 64);
    null_buffer = socket.Write(nullptr, 8, [](int) {});
  });
  EXPECT_EQ(unframed, ERR_UNEXPECTED);
  EXPECT_EQ(null_buffer, ERR_INVALID_ARGUMENT);
  testing::DestroyPair(io, &pair);
}

// Closing, or adopting another connection, forgets the write in progress
// and the partly received packet of the old connection.
TEST_P(PacketStreamSocketTest, CloseAndAdoptStartFresh) {
  for (bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "close, then adopt" : "adopt");
    // The first round uses the connection from SetUp; the second needs a new one with empty
    // records.
    if (!close_first) Reconnect();
    StartReading();
    // The peer reads nothing, so this write stays in progress.
    const int kLen = 4 * 1024 * 1024;
    // A weak pointer shows whether the socket still holds the buffer without keeping it alive. The
    // only strong reference is moved into Write.
    std::weak_ptr<IOBuffer> big_buffer;
    TestCompletionCallback big_callback;
    int rv = OK;
    io_.Run([&] {
      auto big = std::make_shared<StringIOBuffer>(Packet(kLen, 1));
      big_buffer = big;
      rv = socket_->Write(std::move(big), kLen, big_callback.callback());
    });
    ASSERT_EQ(ERR_IO_PENDING, rv);
    // Seven bytes of a ten-byte packet.
    PeerWrite(Packet(10, 2).substr(0, 7));
    ASSERT_TRUE(WaitForReceivedLength(7));

    testing::ConnectedPair next;
    ASSERT_TRUE(
        testing::MakeConnectedPair(io_, IPAddress::IPv4Localhost(), &next));
    std::unique_ptr<StreamSocket> old_peer;
    io_.Run([&] {
      if (close_first) socket_->Close();
      std::unique_ptr<StreamSocket> transport = std::move(next.server);
      if (GetParam() == Transport::kReadAhead) {
        transport = std::make_unique<testing::ReadAheadStreamSocket>(
            std::move(transport));
      }
      socket_->AdoptConnectedStreamSocket(std::move(transport));
      // Keeps the old peer alive until the round ends, so the old connection is ended by the
      // packet socket and not by its peer.
      old_peer = std::move(peer_);
      peer_ = std::move(next.client);
      // Once the new connection is adopted, the unfinished write must have let go of its buffer.
      EXPECT_TRUE(big_buffer.expired());
    });
    // Closing and adopting both leave reading off, so it has to be started again.
    StartReading();

    const std::string packet = Packet(10, 3);
    PeerWrite(packet);
    ASSERT_TRUE(WaitForPackets(1));
    // If the 7 old bytes had been kept, they would have been joined to the new ones and the result
    // would differ.
    EXPECT_EQ(std::vector<std::string>{packet}, packets());

    const std::string reply = Packet(16, 4);
    TestCompletionCallback callback;
    io_.Run([&] {
      rv = socket_->Write(std::make_shared<StringIOBuffer>(reply), 16,
                          callback.callback());
    });
    EXPECT_EQ(16, callback.GetResult(rv));
    EXPECT_EQ(reply, PeerRead(16));
    // The callback of the forgotten write must not run, neither with an error nor when the new
    // write completes.
    EXPECT_EQ(0, big_callback.run_count());
    EXPECT_EQ(0, closes());
    io_.Run([&] { old_peer.reset(); });
  }
}

// Reads take as much as the buffer holds, so packets and heads end up cut at
// the buffer's end; each one still comes out whole.
TEST_P(PacketStreamSocketTest, PacketsCutAtTheBufferEnd) {
  StartReading();
  // With a 1024-byte buffer: a packet whose body crosses the end, a head
  // that crosses it, one that fills the buffer exactly, many small ones.
  std::vector<uint32_t> sizes = {1000, 600, 1022, 10, 1024, 4, 1020, 8};
  // Adds lengths from 5 to 94 in a mixed order: 5, 42, 79, 26 and so on. Cuts thus fall at many
  // different places in a packet.
  for (int i = 0; i < 300; ++i) sizes.push_back(5 + (i * 37) % 90);
  std::string stream;
  std::vector<std::string> want;
  for (size_t i = 0; i < sizes.size(); ++i) {
    want.push_back(Packet(sizes[i], static_cast<unsigned char>(i)));
    stream += want.back();
  }
  PeerWrite(stream);
  ASSERT_TRUE(WaitForPackets(want.size()));
  EXPECT_TRUE(want == packets());
  // No packet is longer than 1024 bytes, so a partial packet has to be moved to the front of the
  // buffer instead of making it grow.
  EXPECT_EQ(static_cast<int>(kInitialCapacity), ReceiveBufferCapacity());
  EXPECT_EQ(0, closes());
}

// The packets before a malformed head in the same read are delivered; the
// malformed one ends the connection.
TEST_P(PacketStreamSocketTest, MalformedHeadAfterGoodPacketsInOneRead) {
  StartReading();
  const std::string first = Packet(10, 1);
  const std::string second = Packet(20, 2);
  // The packet behind the bad head is well formed but must not be delivered, since nothing after a
  // malformed head can be framed.
  PeerWrite(first + second + Head(PacketStreamSocket::kMaxPacketLength + 1) +
            Packet(10, 3));
  ASSERT_TRUE(WaitForCloses(1));
  // No wait for packets is needed: the good packets are delivered before the bad head ends the
  // connection, so both are recorded by the time the close is counted.
  EXPECT_EQ((std::vector<std::string>{first, second}), packets());
  EXPECT_EQ(1, log_.Count(0,
                          "recv packet total len exceed max len, "
                          "recv_packet_total_len:5242881"));
}

// A callback that replaces the connection leaves the old connection's
// remaining packets undelivered, even those already read.
TEST_P(PacketStreamSocketTest, PacketCallbackAdoptsAnotherConnection) {
  testing::ConnectedPair next;
  ASSERT_TRUE(
      testing::MakeConnectedPair(io_, IPAddress::IPv4Localhost(), &next));
  std::unique_ptr<StreamSocket> old_peer;
  bool switched = false;
  StartReading([&](PacketStreamSocket* socket) {
    if (switched) return;
    switched = true;
    socket->Close();
    socket->AdoptConnectedStreamSocket(std::move(next.server));
    // peer_ is swapped here on the IO thread, so later PeerWrite tasks use the new connection.
    old_peer = std::move(peer_);
    peer_ = std::move(next.client);
    // Reading is off after Close: this starts it on the new connection.
    socket->SetOnReceivePacketCallback(
        [this](PacketStreamSocket*, absl::Span<const unsigned char> packet) {
          std::lock_guard<std::mutex> lock(mutex_);
          packets_.emplace_back(reinterpret_cast<const char*>(packet.data()),
                                packet.size());
          cv_.notify_all();
        });
  });
  const std::string first = Packet(10, 1);
  // All 36 bytes go to the old connection in one write. The last 26 belong to packets that must be
  // dropped with it.
  PeerWrite(first + Packet(12, 2) + Packet(14, 3));
  ASSERT_TRUE(WaitForPackets(1));
  const std::string fresh = Packet(16, 4);
  // The wait can return before the callback has switched connections. The write runs as a task on
  // the same IO thread, so it starts after the callback has finished and finds the new peer_.
  PeerWrite(fresh);
  ASSERT_TRUE(WaitForPackets(2));
  testing::SleepFor(absl::Milliseconds(30));
  EXPECT_EQ((std::vector<std::string>{first, fresh}), packets());
  EXPECT_EQ(0, closes());
  io_.Run([&] { old_peer.reset(); });
}

TEST_P(PacketStreamSocketTest, NamesAndBufferSizes) {
  io_.Run([&] {
    IPEndPoint local, peer, peer_local, peer_remote;
    ASSERT_EQ(OK, socket_->GetLocalName(&local));
    ASSERT_EQ(OK, socket_->GetPeerName(&peer));
    ASSERT_EQ(OK, peer_->GetLocalAddress(&peer_local));
    ASSERT_EQ(OK, peer_->GetPeerAddress(&peer_remote));
    // The local address of one end is the peer address of the other, so the two sides are compared
    // crosswise.
    EXPECT_EQ(peer_local, peer);
    EXPECT_EQ(peer_remote, local);
    EXPECT_EQ(OK, socket_->SetReceiveBufferSize(128 * 1024));
    EXPECT_EQ(OK, socket_->SetSendBufferSize(128 * 1024));
  });
}

TEST(PacketStreamSocketNotConnectedTest, ClosesBeforeReturning) {
  LogCapture log;
  TestIOThread io;
  io.Run([&] {
    int closes = 0;
    PacketStreamSocket socket;
    // This socket has an address but Connect is not called, so the packet socket adopts a
    // transport that is not connected.
    socket.AdoptConnectedStreamSocket(std::make_unique<TCPClientSocket>(
        std::vector<IPEndPoint>{IPEndPoint(IPAddress::IPv4Localhost(), 9)}));
    socket.SetPacketInfo(kHeadLen, BigEndianLength, kInitialCapacity);
    socket.SetOnCloseCallback([&](PacketStreamSocket*) { ++closes; });
    socket.SetOnReceivePacketCallback(
        [](PacketStreamSocket*, absl::Span<const unsigned char>) {});
    // Checked in the same task, which shows that the close callback ran inside
    // SetOnReceivePacketCallback and not later.
    EXPECT_EQ(1, closes);
    EXPECT_EQ(
        ERR_SOCKET_NOT_CONNECTED,
        socket.Write(std::make_shared<StringIOBuffer>(Packet(8)), 8, nullptr));
  });
  EXPECT_EQ(1, log.Count(0, "stream socket is not connected"));
  std::vector<LogCapture::Record> records = log.RecordsFrom(kLogFile);
  // The message counted above is the only one the packet socket logs; the refused write adds none.
  EXPECT_EQ(1u, records.size());
}

}  // namespace
}  // namespace lumo
