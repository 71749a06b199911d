#include "lumo/net/packet_stream_socket.h"

#include <algorithm>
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
  if (reading_) return;
  DoReadLoop();
}

void PacketStreamSocket::Close() {
  if (stream_socket_) stream_socket_->Disconnect();
  ResetConnectionState();
}

void PacketStreamSocket::ResetConnectionState() {
  // The transport drops the completions of what was pending, so the write in
  // progress and the partial packet belong to a connection that is gone.
  reading_ = false;
  received_len_ = 0;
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

void PacketStreamSocket::DoReadLoop() {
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
    received_len_ = 0;
  }
  reading_ = true;

  std::weak_ptr<WeakWrapper<PacketStreamSocket>> weak_this =
      weak_factory_.GetWeakProxy();
  do {
    if (!GetThisFromWeakProxy(weak_this)) return;
    if (!stream_socket_->IsConnected()) {
      reading_ = false;
      return;
    }

    int rv = ReadMissingBytes();
    if (rv == ERR_IO_PENDING) return;
    if (rv <= 0) {
      if (rv == 0) {
        PACKET_LOG(0, "server closed stream socket");
      } else {
        PACKET_LOG(0, "stream socket read error:{}", rv);
      }
      Close();
      NotifyOnClose();
      return;
    }
    received_len_ += static_cast<unsigned int>(rv);
    receive_buffer_->set_offset(static_cast<int>(received_len_));
    if (!ProcessReadData()) return;
  } while (stream_socket_->IsConnected());
  reading_ = false;
  PACKET_LOG(3, "stream socket is closed");
}

int PacketStreamSocket::ReadMissingBytes() {
  receive_buffer_->set_offset(static_cast<int>(received_len_));
  // Never past the current packet: first the rest of the head, then exactly
  // the rest of the packet.
  unsigned int wanted = received_len_ < head_len_
                            ? head_len_ - received_len_
                            : packet_total_len_ - received_len_;
  return stream_socket_->Read(receive_buffer_, static_cast<int>(wanted),
                              [this](int result) { DidCompleteRead(result); });
}

void PacketStreamSocket::DidCompleteRead(int result) {
  if (result <= 0) {
    if (result == 0) {
      PACKET_LOG(0, "server closed stream socket");
    } else {
      PACKET_LOG(0, "stream socket read error:{}", result);
    }
    Close();
    NotifyOnClose();
    return;
  }
  received_len_ += static_cast<unsigned int>(result);
  receive_buffer_->set_offset(static_cast<int>(received_len_));
  if (!ProcessReadData()) return;
  if (stream_socket_ && stream_socket_->IsConnected()) {
    DoReadLoop();
  } else {
    reading_ = false;
    PACKET_LOG(0, "stream socket already closed");
  }
}

bool PacketStreamSocket::ProcessReadData() {
  if (received_len_ < head_len_) return true;

  if (received_len_ == head_len_) {
    bool known = packet_length_function_(
        AsBytes(receive_buffer_->StartOfBuffer(), head_len_),
        packet_total_len_);
    if (!known || packet_total_len_ < head_len_) {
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
    if (packet_total_len_ > receive_capacity_) {
      unsigned int capacity = packet_total_len_ + kReceiveCapacitySlack;
      if (!receive_buffer_->SetCapacity(static_cast<int>(capacity))) {
        PACKET_LOG(0, "recv buffer alloc failed, capacity:{}", capacity);
        Close();
        NotifyOnClose();
        return false;
      }
      receive_capacity_ = capacity;
    }
    // A packet that is all head is complete now; asking the transport for
    // zero more bytes would fail the read.
    if (packet_total_len_ > head_len_) return true;
  } else if (received_len_ < packet_total_len_) {
    return true;
  } else if (received_len_ > packet_total_len_) {
    PACKET_LOG(0,
               "recved_len > packet_total_len, recved_len:{}, "
               "packet total len:{}",
               received_len_, packet_total_len_);
    return false;
  }

  // A whole packet is in the buffer.
  unsigned int packet_len = packet_total_len_;
  received_len_ = 0;
  packet_total_len_ = 0;
  std::weak_ptr<WeakWrapper<PacketStreamSocket>> weak_this =
      weak_factory_.GetWeakProxy();
  NotifyOnRecvPacket(AsBytes(receive_buffer_->StartOfBuffer(), packet_len));
  return GetThisFromWeakProxy(weak_this) != nullptr;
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

  write_buffer_ = std::make_shared<DrainableIOBuffer>(std::move(buf), len);
  write_callback_ = std::move(callback);
  for (;;) {
    int rv = WriteRemainingBytes();
    if (rv == ERR_IO_PENDING) return ERR_IO_PENDING;
    if (rv <= 0) {
      PACKET_LOG(0, "stream socket Write Error:{}", rv);
      ResetWriteData();
      write_callback_ = nullptr;
      return rv;
    }
    write_buffer_->DidConsume(rv);
    if (write_buffer_->BytesRemaining() == 0) {
      ResetWriteData();
      write_callback_ = nullptr;
      return len;
    }
  }
}

int PacketStreamSocket::WriteRemainingBytes() {
  return stream_socket_->Write(
      write_buffer_, write_buffer_->BytesRemaining(),
      [this](int result) { DidCompleteWrite(result); });
}

void PacketStreamSocket::DidCompleteWrite(int result) {
  if (result > 0) {
    write_buffer_->DidConsume(result);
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
    if (write_buffer_->BytesRemaining() == 0) {
      int packet_len = write_buffer_->size();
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
    write_buffer_->DidConsume(rv);
  }
}

void PacketStreamSocket::ResetWriteData() { write_buffer_.reset(); }

}  // namespace lumo
