#ifndef LUMO_NET_PACKET_STREAM_SOCKET_H_
#define LUMO_NET_PACKET_STREAM_SOCKET_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "absl/functional/any_invocable.h"
#include "absl/types/span.h"
#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/weak_factory.h"

namespace lumo {

// Cuts a connected byte stream into length-framed packets. A packet starts
// with a head of fixed length; the host's packet-length function reads the
// packet's total length (head included) from the head. Total lengths above
// kMaxPacketLength are refused; every head is checked before anything of its
// packet is delivered.
//
// Reading is continuous once the packet callback is set: each complete packet
// is handed to the packet callback as one contiguous span, and the end of the
// connection (end of stream, read error, malformed head) closes the transport
// and runs the close callback. Reads take whatever the transport has, up to
// the free room of the receive buffer, and every whole packet among the bytes
// of one read is delivered, one callback each, before the next read; only a
// partial packet is kept (and moved to the front when that is needed to keep
// it contiguous). Nothing is read while the buffer holds a whole packet that
// has not been delivered, so a slow host still pushes back on the peer.
// Writes send one whole packet at a time.
//
// Every method runs on the IO thread of the stream socket; the callbacks run
// there too, synchronously inside the read and write paths, and may destroy
// this object, close it, or adopt another connection. Nothing of a closed or
// replaced connection is delivered afterwards.
class LUMO_EXPORT PacketStreamSocket {
 public:
  // Stores the total length of the packet whose head (or whole bytes) is
  // given in the second argument; returns false when it cannot tell.
  using PacketLengthFunction = bool (*)(absl::Span<const unsigned char>,
                                        unsigned int&);
  // Receives each packet. The span points into the receive buffer and is
  // valid only during the call: the bytes are moved or overwritten by the
  // reads that follow, so a host that keeps a packet (or writes it back with
  // a Write that may complete later) copies it first.
  using PacketCallback =
      std::function<void(PacketStreamSocket*, absl::Span<const unsigned char>)>;
  using CloseCallback = absl::AnyInvocable<void(PacketStreamSocket*)>;

  static constexpr unsigned int kMaxPacketLength = 5 * 1024 * 1024;

  PacketStreamSocket();
  PacketStreamSocket(const PacketStreamSocket&) = delete;
  PacketStreamSocket& operator=(const PacketStreamSocket&) = delete;
  // Destroys the transport, which closes the connection. No callback runs.
  virtual ~PacketStreamSocket();

  // Takes over a connected socket (destroying a previous one) and starts
  // afresh: a write in progress on the old one is forgotten (its callback
  // never runs) and so is a partly received packet. Reading does not start;
  // SetOnReceivePacketCallback starts it.
  void AdoptConnectedStreamSocket(std::unique_ptr<StreamSocket> socket);

  // The fixed head length, the packet-length function and the receive
  // buffer's initial capacity (raised to the head length when smaller).
  void SetPacketInfo(unsigned int head_len,
                     PacketLengthFunction packet_length_function,
                     unsigned int initial_receive_capacity);

  // Runs on every end of the connection that this object detects; it stays
  // registered.
  void SetOnCloseCallback(CloseCallback callback);

  // Sets the packet callback and starts reading, after
  // AdoptConnectedStreamSocket and SetPacketInfo. When the transport is not
  // connected, the close callback runs before this returns. While reading is
  // under way (also from inside a packet callback) it only replaces the
  // callback, which then receives the next packet.
  void SetOnReceivePacketCallback(PacketCallback callback);

  // Sends the packet in the first `len` bytes of `buf`. Returns `len` when it
  // was written at once, and then `callback` does NOT run: most packets go
  // out this way, so callers must treat a positive result as the completion.
  // Returns ERR_IO_PENDING when `callback` will run later with `len` or a
  // write error, or a negative NetError:
  // ERR_SOCKET_NOT_CONNECTED, ERR_INVALID_ARGUMENT (`len` is shorter than a
  // head, which the packet-length function is then never given, or the
  // function rejects the bytes or gives another length; nothing is sent),
  // ERR_UNEXPECTED (a write is still in progress, or SetPacketInfo was never
  // called), or a transport error. A write error leaves the connection open;
  // the callback never runs when Write does not return ERR_IO_PENDING.
  int Write(std::shared_ptr<IOBuffer> buf, int len,
            CompletionOnceCallback callback);

  // Closes the transport without running the close callback; pending read
  // and write completions never arrive. The write in progress and a partly
  // received packet are forgotten, so after AdoptConnectedStreamSocket the
  // object works as new.
  void Close();

  int GetLocalName(IPEndPoint* address);
  int GetPeerName(IPEndPoint* address);
  int SetReceiveBufferSize(int size);
  int SetSendBufferSize(int size);

 private:
  friend class PacketStreamSocketTestPeer;

  enum ReadState {
    // Not reading: before the packet callback is set, or after the end of
    // the connection.
    READ_STATE_NONE,
    // Next: ask the transport for more bytes.
    READ_STATE_READ,
    // Next (or waiting for it, while the transport's read is pending):
    // account for the bytes the transport gave and deliver whole packets.
    READ_STATE_READ_COMPLETE,
  };

  // Runs read steps until a read is pending or reading ends. `result` is the
  // transport's read result for READ_STATE_READ_COMPLETE.
  void DoReadLoop(int result);
  int DoRead();
  // Delivers every whole packet that has arrived; kept apart from the loop
  // because its callbacks may close, replace or destroy this object.
  int DoReadComplete(int result);
  // Checks the head at the read position and sizes the buffer for its
  // packet; false when it ended the connection (the close callback ran, and
  // this object may be gone).
  bool ReadPacketHead();
  // Moves a partial packet to the front of the buffer when the next read
  // needs the room or the packet would not fit where it is.
  void MakeReadRoom();
  void NotifyOnRecvPacket(absl::Span<const unsigned char> packet);
  // May destroy this object: callers return at once afterwards.
  void NotifyOnClose();
  void DidCompleteWrite(int result);
  void ContinueWriteLoop();
  void ResetWriteData();
  // Forgets everything that belongs to the current connection.
  void ResetConnectionState();
  // The transport's `Write` of the bytes of the packet not yet sent.
  int WriteRemainingBytes();

  PacketLengthFunction packet_length_function_ = nullptr;
  std::unique_ptr<StreamSocket> stream_socket_;
  unsigned int receive_capacity_ = 0;
  unsigned int head_len_ = 0;
  std::shared_ptr<GrowableIOBuffer> receive_buffer_;
  // The received bytes not yet delivered lie in [read_start_, read_end_) of
  // the receive buffer; the current packet starts at read_start_.
  unsigned int read_start_ = 0;
  unsigned int read_end_ = 0;
  // The current packet's total length; 0 while its head is incomplete.
  unsigned int packet_total_len_ = 0;
  ReadState next_read_state_ = READ_STATE_NONE;
  // Counts the connections: bumped by Close and AdoptConnectedStreamSocket,
  // so that a loop whose callback ended its connection stops.
  uint64_t connection_generation_ = 0;
  // The packet being sent (null when no write is in progress), its length
  // and the bytes of it the transport has taken.
  std::shared_ptr<IOBuffer> write_buffer_;
  int write_len_ = 0;
  int write_sent_ = 0;
  CompletionOnceCallback write_callback_;
  PacketCallback packet_callback_;
  CloseCallback close_callback_;
  WeakFactory<PacketStreamSocket> weak_factory_{this};
};

}  // namespace lumo

#endif  // LUMO_NET_PACKET_STREAM_SOCKET_H_
