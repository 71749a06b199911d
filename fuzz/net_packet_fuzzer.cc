// The packet socket's framing, fed through an in-memory transport. The input
// picks a head layout (length field width, position, byte order, whether it
// counts the head), the packets to write, and the stream to read; the
// transport serves reads and takes writes in pieces the input chooses, some
// at once and some later. Checks that every packet written reaches the
// transport whole and once, that a mismatched packet sends nothing, that the
// packets delivered are exactly the well-formed packets at the front of the
// stream, whole and in order, and that the end of the stream (or the first
// bad head) runs the close callback once and nothing runs after it.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lumo/net/io_buffer.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/packet_stream_socket.h"
#include "lumo/net/stream_socket.h"

namespace {

using lumo::PacketStreamSocket;

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

// The head layout; the length function is a plain function, so it lives in
// globals set per input.
struct Layout {
  unsigned head_len = 4;
  unsigned width = 4;   // bytes of the length field, 1 to 4
  unsigned offset = 0;  // position of the field in the head
  bool big_endian = true;
  bool counts_head = true;  // the field holds the total, else the body length
};
Layout g_layout;

bool ReadField(const unsigned char* head, uint64_t* value) {
  uint64_t v = 0;
  for (unsigned i = 0; i < g_layout.width; ++i) {
    const unsigned index = g_layout.big_endian ? i : g_layout.width - 1 - i;
    v = (v << 8) | head[g_layout.offset + index];
  }
  // An all-ones field stands for a head the host cannot read.
  if (v == (uint64_t{1} << (8 * g_layout.width)) - 1) return false;
  *value = g_layout.counts_head ? v : v + g_layout.head_len;
  return true;
}

bool PacketLength(absl::Span<const unsigned char> bytes, unsigned int& len) {
  if (bytes.size() < g_layout.head_len) return false;
  uint64_t total = 0;
  if (!ReadField(bytes.data(), &total) || total > 0xFFFFFFFFu) return false;
  len = static_cast<unsigned int>(total);
  return true;
}

// The packets a correct reader delivers from `stream`.
std::vector<std::string> Frame(const std::string& stream) {
  std::vector<std::string> packets;
  size_t pos = 0;
  while (stream.size() - pos >= g_layout.head_len) {
    uint64_t total = 0;
    if (!ReadField(reinterpret_cast<const unsigned char*>(stream.data()) + pos,
                   &total) ||
        total < g_layout.head_len ||
        total > PacketStreamSocket::kMaxPacketLength ||
        total > stream.size() - pos) {
      break;
    }
    packets.push_back(stream.substr(pos, total));
    pos += total;
  }
  return packets;
}

// Serves reads from a string and collects writes, in pieces the input
// chooses; a completion the input defers waits until Step runs it.
class MemoryStreamSocket : public lumo::StreamSocket {
 public:
  MemoryStreamSocket(FuzzedDataProvider* plan, std::string incoming)
      : plan_(plan), incoming_(std::move(incoming)) {}
  ~MemoryStreamSocket() override { *alive_ = false; }

  int Read(std::shared_ptr<lumo::IOBuffer> buf, int buf_len,
           lumo::CompletionOnceCallback callback) override {
    if (!connected_) return lumo::ERR_SOCKET_NOT_CONNECTED;
    Check(!read_callback_, "one read at a time");
    if (buf_len <= 0) return lumo::ERR_NO_BUFFER_SPACE;
    if (plan_->ConsumeBool()) return CopyIn(buf.get(), buf_len);
    read_buf_ = std::move(buf);
    read_len_ = buf_len;
    read_callback_ = std::move(callback);
    return lumo::ERR_IO_PENDING;
  }

  int Write(std::shared_ptr<lumo::IOBuffer> buf, int buf_len,
            lumo::CompletionOnceCallback callback) override {
    if (!connected_) return lumo::ERR_SOCKET_NOT_CONNECTED;
    Check(!write_callback_, "one write at a time");
    Check(buf_len > 0, "writes carry bytes");
    if (plan_->ConsumeBool()) return CopyOut(buf.get(), buf_len);
    write_buf_ = std::move(buf);
    write_len_ = buf_len;
    write_callback_ = std::move(callback);
    return lumo::ERR_IO_PENDING;
  }

  int SetReceiveBufferSize(int) override { return lumo::OK; }
  int SetSendBufferSize(int) override { return lumo::OK; }
  int Connect(lumo::CompletionOnceCallback) override { return lumo::OK; }
  bool IsConnected() const override { return connected_; }
  // Pending completions never arrive after a disconnect.
  void Disconnect() override {
    connected_ = false;
    read_callback_ = nullptr;
    read_buf_.reset();
    write_callback_ = nullptr;
    write_buf_.reset();
  }
  int GetPeerAddress(lumo::IPEndPoint*) const override { return lumo::OK; }
  int GetLocalAddress(lumo::IPEndPoint*) const override { return lumo::OK; }

  bool HasPending() const { return read_callback_ || write_callback_; }
  bool HasPendingWrite() const { return static_cast<bool>(write_callback_); }

  // Runs one deferred completion. The callback may destroy this object.
  void Step() {
    const bool do_read =
        read_callback_ && (!write_callback_ || plan_->ConsumeBool());
    if (do_read) {
      lumo::CompletionOnceCallback callback = std::move(read_callback_);
      const int rv = CopyIn(read_buf_.get(), read_len_);
      read_buf_.reset();
      std::move(callback)(rv);
    } else {
      lumo::CompletionOnceCallback callback = std::move(write_callback_);
      const int rv = CopyOut(write_buf_.get(), write_len_);
      write_buf_.reset();
      std::move(callback)(rv);
    }
  }

  const std::string& written() const { return written_; }
  std::shared_ptr<bool> alive() const { return alive_; }

 private:
  size_t Piece(int wanted) {
    return plan_->ConsumeIntegralInRange<size_t>(1,
                                                 static_cast<size_t>(wanted));
  }

  int CopyIn(lumo::IOBuffer* buf, int buf_len) {
    const size_t left = incoming_.size() - read_pos_;
    if (left == 0) return 0;
    const size_t n = std::min(left, Piece(buf_len));
    std::memcpy(buf->data(), incoming_.data() + read_pos_, n);
    read_pos_ += n;
    return static_cast<int>(n);
  }

  int CopyOut(lumo::IOBuffer* buf, int buf_len) {
    const size_t n = Piece(buf_len);
    written_.append(buf->data(), n);
    return static_cast<int>(n);
  }

  FuzzedDataProvider* plan_;
  std::string incoming_;
  size_t read_pos_ = 0;
  std::string written_;
  bool connected_ = true;
  std::shared_ptr<lumo::IOBuffer> read_buf_;
  int read_len_ = 0;
  lumo::CompletionOnceCallback read_callback_;
  std::shared_ptr<lumo::IOBuffer> write_buf_;
  int write_len_ = 0;
  lumo::CompletionOnceCallback write_callback_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A packet of `body` with a head that announces it; `skew` makes the head
// announce a different length.
std::string MakePacket(const std::string& head_fill, const std::string& body,
                       int skew) {
  std::string packet(g_layout.head_len, '\0');
  for (size_t i = 0; i < packet.size() && i < head_fill.size(); ++i) {
    packet[i] = head_fill[i];
  }
  packet += body;
  const uint64_t total = packet.size() + skew;
  const uint64_t field =
      g_layout.counts_head ? total : total - g_layout.head_len;
  for (unsigned i = 0; i < g_layout.width; ++i) {
    const unsigned shift =
        8 * (g_layout.big_endian ? g_layout.width - 1 - i : i);
    packet[g_layout.offset + i] = static_cast<char>(field >> shift);
  }
  return packet;
}

struct Delivery {
  std::vector<std::string> packets;
  int closes = 0;
  bool ended = false;  // closed, or destroyed by the packet callback
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  g_layout.head_len = input.ConsumeIntegralInRange<unsigned>(1, 12);
  g_layout.width = input.ConsumeIntegralInRange<unsigned>(
      1, std::min(4u, g_layout.head_len));
  g_layout.offset = input.ConsumeIntegralInRange<unsigned>(
      0, g_layout.head_len - g_layout.width);
  g_layout.big_endian = input.ConsumeBool();
  g_layout.counts_head = input.ConsumeBool();
  const unsigned capacity = input.ConsumeIntegralInRange<unsigned>(0, 64);
  // Packet callback actions: after this many packets, close or destroy.
  const size_t stop_after = input.ConsumeIntegralInRange<size_t>(0, 64);
  const int stop_how = input.ConsumeIntegralInRange(0, 2);  // 0: neither

  // Packets to write, then the stream to read; the rest plans the pieces.
  struct Out {
    std::string bytes;
    bool matches;
  };
  std::vector<Out> writes;
  const int write_count = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < write_count; ++i) {
    const std::string fill = input.ConsumeBytesAsString(g_layout.head_len);
    const std::string body = input.ConsumeRandomLengthString(256);
    const int skew = input.ConsumeIntegralInRange(0, 4) == 0
                         ? input.ConsumeIntegralInRange(-2, 2)
                         : 0;
    std::string bytes = MakePacket(fill, body, skew);
    unsigned int len = 0;
    const bool matches =
        PacketLength({reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size()},
                     len) &&
        len == bytes.size();
    writes.push_back({std::move(bytes), matches});
  }
  const std::string stream = input.ConsumeRandomLengthString(4096);
  const std::vector<std::string> want = Frame(stream);

  auto transport = std::make_unique<MemoryStreamSocket>(&input, stream);
  MemoryStreamSocket* memory = transport.get();
  const std::shared_ptr<bool> transport_alive = memory->alive();
  auto socket = std::make_unique<PacketStreamSocket>();
  socket->AdoptConnectedStreamSocket(std::move(transport));
  socket->SetPacketInfo(g_layout.head_len, &PacketLength, capacity);

  // Writing, before reading starts.
  std::string sent;
  for (const Out& out : writes) {
    int completions = 0;
    int completed_with = 0;
    auto buf = std::make_shared<lumo::StringIOBuffer>(out.bytes);
    const int len = static_cast<int>(out.bytes.size());
    const int rv = socket->Write(buf, len, [&](int result) {
      ++completions;
      completed_with = result;
    });
    if (!out.matches) {
      Check(rv <= 0 && rv != lumo::ERR_IO_PENDING,
            "a mismatched packet is refused at once");
      Check(memory->written() == sent, "a refused packet sends nothing");
      continue;
    }
    if (rv == lumo::ERR_IO_PENDING) {
      while (memory->HasPendingWrite()) memory->Step();
      Check(completions == 1 && completed_with == len,
            "a later write completes once with the packet length");
    } else {
      Check(rv == len, "a write done at once returns the packet length");
      Check(completions == 0, "a write done at once runs no callback");
    }
    sent += out.bytes;
    Check(memory->written() == sent, "the transport got the packet whole");
  }

  // Reading.
  Delivery delivery;
  PacketStreamSocket* raw = socket.get();
  socket->SetOnCloseCallback([&](PacketStreamSocket* s) {
    Check(s == raw, "the close callback names its socket");
    Check(!delivery.ended, "nothing after the end");
    ++delivery.closes;
    delivery.ended = true;
  });
  socket->SetOnReceivePacketCallback(
      [&](PacketStreamSocket* s, absl::Span<const unsigned char> packet) {
        Check(s == raw, "the packet callback names its socket");
        Check(!delivery.ended, "no packet after the end");
        delivery.packets.emplace_back(
            reinterpret_cast<const char*>(packet.data()), packet.size());
        if (stop_how != 0 && delivery.packets.size() == stop_after) {
          delivery.ended = true;
          if (stop_how == 1) {
            s->Close();
          } else {
            socket.reset();
          }
        }
      });
  while (*transport_alive && memory->HasPending()) memory->Step();

  // What arrived is the framing of the stream, cut short only by a stop in
  // the packet callback or at a packet without a body (which a reader may
  // deliver or refuse).
  const std::vector<std::string>& got = delivery.packets;
  Check(got.size() <= want.size(), "no packet beyond the stream's");
  for (size_t i = 0; i < got.size(); ++i) {
    Check(got[i] == want[i], "packets arrive whole and in order");
  }
  if (stop_how != 0 && stop_after > 0 && got.size() == stop_after) {
    Check(delivery.closes == 0, "a stop by the host runs no close callback");
  } else {
    Check(got.size() == want.size() ||
              want[got.size()].size() == g_layout.head_len,
          "every well-formed packet is delivered");
    Check(delivery.closes == 1, "the end of the stream closes once");
    Check(!*transport_alive || !memory->IsConnected(),
          "the end of the stream disconnects the transport");
  }
  if (socket) {
    Check(socket->Write(
              std::make_shared<lumo::StringIOBuffer>(
                  std::string(g_layout.head_len, '\0')),
              static_cast<int>(g_layout.head_len),
              [](int) { Check(false, "no callback after the end"); }) < 0,
          "a closed socket refuses writes");
  }
  return 0;
}
