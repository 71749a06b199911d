#include "lumo/net/packet_stream_socket.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lumo/base/logging.h"
#include "lumo/net/net_errors.h"

namespace lumo {

namespace {

// The statements of this file name it by its path in the library, without
// the extension; the name is passed as it is, not cut after its last '/'.
constexpr char kLogFile[] = "lumo/net/packet_stream_socket";

#define PACKET_LOG(level, fmt, ...)                             \
  ::lumo::log((level), kLogFile, __LINE__, __PRETTY_FUNCTION__, \
              fmt __VA_OPT__(, ) __VA_ARGS__)

// Room added on top of a packet that outgrows the receive buffer.
constexpr unsigned int kReceiveCapacitySlack = 128;

// A partial packet up to this size is moved to the front of the receive
// buffer before the next read, so that the read gets the whole buffer; a
// larger one stays where it is as long as it fits.
constexpr unsigned int kCheapMoveBytes = 4 * 1024;

// What DoReadComplete returns once it has ended the connection itself (and
// run the close callback): the read loop must not report anything more.
constexpr int kReadEnded = ERR_CONNECTION_CLOSED;

absl::Span<const unsigned char> AsBytes(const char* data, size_t len) {
  return absl::Span<const unsigned char>(
      reinterpret_cast<const unsigned char*>(data), len);
}

}  // namespace

PacketStreamSocket::PacketStreamSocket() = default;

PacketStreamSocket::~PacketStreamSocket() = default;

void PacketStreamSocket::AdoptConnectedStreamSocket(
    std::unique_ptr<StreamSocket> socket) {
  stream_socket_ = std::move(socket);
  ResetConnectionState();
}

void PacketStreamSocket::SetPacketInfo(
    unsigned int head_len, PacketLengthFunction packet_length_function,
    unsigned int initial_receive_capacity) {
  head_len_ = head_len;
  packet_length_function_ = packet_length_function;
  // The first read places a whole head into the buffer.
  receive_capacity_ = std::max(initial_receive_capacity, head_len);
}

void PacketStreamSocket::SetOnCloseCallback(CloseCallback callback) {
  close_callback_ = std::move(callback);
}

void PacketStreamSocket::SetOnReceivePacketCallback(PacketCallback callback) {
  packet_callback_ = std::move(callback);
  // A handler replaced while reading (say from inside the login packet's
  // callback) takes the next packet; a second read would fail the transport.
  if (next_read_state_ != READ_STATE_NONE) return;

  if (!stream_socket_ || !stream_socket_->IsConnected()) {
    PACKET_LOG(0, "stream socket is not connected");
    Close();
    NotifyOnClose();
    return;
  }
  if (!receive_buffer_) {
    receive_buffer_ = std::make_shared<GrowableIOBuffer>();
    if (!receive_buffer_->SetCapacity(static_cast<int>(receive_capacity_))) {
      PACKET_LOG(0, "recv buffer alloc failed, capacity:{}", receive_capacity_);
      receive_buffer_.reset();
      Close();
      NotifyOnClose();
      return;
    }
  }
  next_read_state_ = READ_STATE_READ;
  DoReadLoop(OK);
}

void PacketStreamSocket::Close() {
  if (stream_socket_) stream_socket_->Disconnect();
  ResetConnectionState();
}

void PacketStreamSocket::ResetConnectionState() {
  // The transport drops the completions of what was pending, so the read
  // loop, the write in progress and the received bytes belong to a
  // connection that is gone. A loop still on the stack (the host closed from
  // inside a packet callback) sees the new generation and stops.
  ++connection_generation_;
  next_read_state_ = READ_STATE_NONE;
  read_start_ = 0;
  read_end_ = 0;
  packet_total_len_ = 0;
  ResetWriteData();
  write_callback_ = nullptr;
}

int PacketStreamSocket::GetLocalName(IPEndPoint* address) {
  return stream_socket_->GetLocalAddress(address);
}

int PacketStreamSocket::GetPeerName(IPEndPoint* address) {
  return stream_socket_->GetPeerAddress(address);
}

int PacketStreamSocket::SetReceiveBufferSize(int size) {
  return stream_socket_->SetReceiveBufferSize(size);
}

int PacketStreamSocket::SetSendBufferSize(int size) {
  return stream_socket_->SetSendBufferSize(size);
}

void PacketStreamSocket::DoReadLoop(int result) {
  const uint64_t generation = connection_generation_;
  std::weak_ptr<WeakWrapper<PacketStreamSocket>> weak_this =
      weak_factory_.GetWeakProxy();
  // The first step completes a read that finished later, when the loop was
  // entered from the transport's completion.
  bool completed_later = next_read_state_ == READ_STATE_READ_COMPLETE;
  int rv = result;
  do {
    ReadState state = next_read_state_;
    next_read_state_ = READ_STATE_NONE;
    switch (state) {
      case READ_STATE_READ:
        rv = DoRead();
        break;
      case READ_STATE_READ_COMPLETE:
        rv = DoReadComplete(rv);
        break;
      case READ_STATE_NONE:
        return;
    }
    // A callback destroyed this object: touch nothing.
    if (!GetThisFromWeakProxy(weak_this)) return;
    if (connection_generation_ != generation) {
      // A callback closed the connection, or replaced it and started reading
      // the new one.
      if (rv != kReadEnded && next_read_state_ == READ_STATE_NONE) {
        if (completed_later) {
          PACKET_LOG(0, "stream socket already closed");
        } else {
          PACKET_LOG(3, "stream socket is closed");
        }
      }
      return;
    }
    completed_later = false;
  } while (rv != ERR_IO_PENDING && next_read_state_ != READ_STATE_NONE);
}

int PacketStreamSocket::DoRead() {
  if (!stream_socket_->IsConnected()) {
    PACKET_LOG(3, "stream socket is closed");
    return OK;
  }
  MakeReadRoom();
  next_read_state_ = READ_STATE_READ_COMPLETE;
  receive_buffer_->set_offset(static_cast<int>(read_end_));
  // Reads take whatever the transport has, up to the free end of the
  // buffer; every whole packet among the bytes is delivered at once.
  return stream_socket_->Read(receive_buffer_,
                              receive_buffer_->RemainingCapacity(),
                              [this](int result) { DoReadLoop(result); });
}

void PacketStreamSocket::MakeReadRoom() {
  unsigned int pending = read_end_ - read_start_;
  if (pending == 0) {
    read_start_ = 0;
    read_end_ = 0;
    return;
  }
  const unsigned int capacity =
      static_cast<unsigned int>(receive_buffer_->capacity());
  // The current packet must end up contiguous: it has to fit from where it
  // starts. A small tail is moved anyway, for a read of the whole buffer.
  unsigned int packet_len =
      packet_total_len_ > 0 ? packet_total_len_ : head_len_;
  bool fits = read_start_ + packet_len <= capacity && read_end_ < capacity;
  if (fits && (read_start_ == 0 || pending > kCheapMoveBytes)) return;
  char* start = receive_buffer_->StartOfBuffer();
  std::memmove(start, start + read_start_, pending);
  read_start_ = 0;
  read_end_ = pending;
}

int PacketStreamSocket::DoReadComplete(int result) {
  if (result <= 0) {
    if (result == 0) {
      PACKET_LOG(0, "server closed stream socket");
    } else {
      PACKET_LOG(0, "stream socket read error:{}", result);
    }
    Close();
    NotifyOnClose();
    return kReadEnded;
  }
  read_end_ += static_cast<unsigned int>(result);
  // Read on once the whole packets among these bytes are out; set before
  // they go out, so that a handler replaced meanwhile starts no second loop.
  next_read_state_ = READ_STATE_READ;

  const uint64_t generation = connection_generation_;
  std::weak_ptr<WeakWrapper<PacketStreamSocket>> weak_this =
      weak_factory_.GetWeakProxy();
  for (;;) {
    unsigned int available = read_end_ - read_start_;
    if (packet_total_len_ == 0) {
      if (available < head_len_) return OK;
      // Every head is checked before anything of its packet is delivered.
      if (!ReadPacketHead()) return kReadEnded;
    }
    if (available < packet_total_len_) return OK;

    // Take the packet off the counters before the callback, which may close
    // this connection, replace it or destroy the object.
    const char* packet = receive_buffer_->StartOfBuffer() + read_start_;
    unsigned int packet_len = packet_total_len_;
    read_start_ += packet_len;
    packet_total_len_ = 0;
    NotifyOnRecvPacket(AsBytes(packet, packet_len));
    if (!GetThisFromWeakProxy(weak_this)) return OK;
    if (connection_generation_ != generation) return OK;
  }
}

bool PacketStreamSocket::ReadPacketHead() {
  bool known = packet_length_function_(
      AsBytes(receive_buffer_->StartOfBuffer() + read_start_, head_len_),
      packet_total_len_);
  // A total of 0 is refused even with an empty head: it would never end.
  if (!known || packet_total_len_ < head_len_ || packet_total_len_ == 0) {
    PACKET_LOG(0,
               "recv packet len is less than head len, "
               "recv_packet_total_len:{}, packet_head_len:{}",
               packet_total_len_, head_len_);
    Close();
    NotifyOnClose();
    return false;
  }
  if (packet_total_len_ > kMaxPacketLength) {
    PACKET_LOG(0,
               "recv packet total len exceed max len, "
               "recv_packet_total_len:{}",
               packet_total_len_);
    Close();
    NotifyOnClose();
    return false;
  }
  // The buffer's own capacity decides: SetPacketInfo may have raised the
  // receive capacity after the buffer was made.
  if (packet_total_len_ >
      static_cast<unsigned int>(receive_buffer_->capacity())) {
    unsigned int capacity = packet_total_len_ + kReceiveCapacitySlack;
    if (!receive_buffer_->SetCapacity(static_cast<int>(capacity))) {
      PACKET_LOG(0, "recv buffer alloc failed, capacity:{}", capacity);
      Close();
      NotifyOnClose();
      return false;
    }
    receive_capacity_ = capacity;
  }
  return true;
}

void PacketStreamSocket::NotifyOnRecvPacket(
    absl::Span<const unsigned char> packet) {
  if (!packet_callback_) return;
  // The callback may destroy this object and with it the slot; run it from
  // the stack and put it back afterwards unless it was replaced meanwhile.
  std::weak_ptr<WeakWrapper<PacketStreamSocket>> weak_this =
      weak_factory_.GetWeakProxy();
  PacketCallback callback = std::move(packet_callback_);
  packet_callback_ = nullptr;
  callback(this, packet);
  if (GetThisFromWeakProxy(weak_this) && !packet_callback_) {
    packet_callback_ = std::move(callback);
  }
}

void PacketStreamSocket::NotifyOnClose() {
  if (!close_callback_) return;
  std::weak_ptr<WeakWrapper<PacketStreamSocket>> weak_this =
      weak_factory_.GetWeakProxy();
  CloseCallback callback = std::exchange(close_callback_, nullptr);
  callback(this);
  if (GetThisFromWeakProxy(weak_this) && !close_callback_) {
    close_callback_ = std::move(callback);
  }
}

int PacketStreamSocket::Write(std::shared_ptr<IOBuffer> buf, int len,
                              CompletionOnceCallback callback) {
  if (!stream_socket_ || !stream_socket_->IsConnected()) {
    return ERR_SOCKET_NOT_CONNECTED;
  }
  // One packet at a time: the one in progress keeps its buffer and callback.
  if (write_buffer_) return ERR_UNEXPECTED;
  // Without SetPacketInfo there is nothing to check a packet with.
  if (packet_length_function_ == nullptr) return ERR_UNEXPECTED;
  if (buf == nullptr) return ERR_INVALID_ARGUMENT;
  // The packet-length function may read a whole head: never hand it less.
  if (len < 0 || static_cast<unsigned int>(len) < head_len_) {
    PACKET_LOG(0, "write packet failed, len:{} is less than head len:{}", len,
               head_len_);
    return ERR_INVALID_ARGUMENT;
  }

  unsigned int packet_len = 0;
  bool known = packet_length_function_(
      AsBytes(buf->data(), static_cast<size_t>(len)), packet_len);
  if (!known || (len > 0 && static_cast<unsigned int>(len) != packet_len)) {
    PACKET_LOG(0, "write packet failed, get pack len error:{} != {}", len,
               packet_len);
    return ERR_INVALID_ARGUMENT;
  }
  if (len == 0) return 0;

  // Most packets go out at once; only a write that has to wait (or that the
  // transport takes in part) keeps the packet here.
  int rv = stream_socket_->Write(
      buf, len, [this](int result) { DidCompleteWrite(result); });
  if (rv == len) return len;
  if (rv == ERR_IO_PENDING) {
    write_buffer_ = std::move(buf);
    write_len_ = len;
    write_sent_ = 0;
    write_callback_ = std::move(callback);
    return ERR_IO_PENDING;
  }
  if (rv <= 0) {
    PACKET_LOG(0, "stream socket Write Error:{}", rv);
    return rv;
  }
  write_buffer_ = std::move(buf);
  write_len_ = len;
  write_sent_ = rv;
  for (;;) {
    rv = WriteRemainingBytes();
    if (rv == ERR_IO_PENDING) {
      write_callback_ = std::move(callback);
      return ERR_IO_PENDING;
    }
    if (rv <= 0) {
      PACKET_LOG(0, "stream socket Write Error:{}", rv);
      ResetWriteData();
      return rv;
    }
    write_sent_ += rv;
    if (write_sent_ >= write_len_) {
      ResetWriteData();
      return len;
    }
  }
}

int PacketStreamSocket::WriteRemainingBytes() {
  auto rest = std::make_shared<DrainableIOBuffer>(write_buffer_, write_len_);
  rest->SetOffset(write_sent_);
  return stream_socket_->Write(
      std::move(rest), write_len_ - write_sent_,
      [this](int result) { DidCompleteWrite(result); });
}

void PacketStreamSocket::DidCompleteWrite(int result) {
  if (result > 0) {
    write_sent_ += result;
    ContinueWriteLoop();
    return;
  }
  if (result == ERR_IO_PENDING) {
    PACKET_LOG(0, "Write Complete with ERR_IO_PENDINGE");
    ContinueWriteLoop();
    return;
  }
  PACKET_LOG(0, "stream socket Write Error:{}", result);
  ResetWriteData();
  CompletionOnceCallback callback = std::exchange(write_callback_, nullptr);
  if (callback) std::move(callback)(result);
}

void PacketStreamSocket::ContinueWriteLoop() {
  for (;;) {
    if (write_sent_ >= write_len_) {
      int packet_len = write_len_;
      ResetWriteData();
      CompletionOnceCallback callback = std::exchange(write_callback_, nullptr);
      if (callback) std::move(callback)(packet_len);
      return;
    }
    int rv = WriteRemainingBytes();
    if (rv == ERR_IO_PENDING) return;
    if (rv <= 0) {
      PACKET_LOG(0, "stream socket Write error:{}", rv);
      ResetWriteData();
      CompletionOnceCallback callback = std::exchange(write_callback_, nullptr);
      if (callback) std::move(callback)(rv);
      return;
    }
    write_sent_ += rv;
  }
}

void PacketStreamSocket::ResetWriteData() {
  write_buffer_.reset();
  write_len_ = 0;
  write_sent_ = 0;
}

}  // namespace lumo
