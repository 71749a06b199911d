#ifndef LUMO_NET_TESTING_PACKET_STREAM_SOCKET_TEST_PEER_H_
#define LUMO_NET_TESTING_PACKET_STREAM_SOCKET_TEST_PEER_H_

#include "lumo/net/packet_stream_socket.h"

namespace lumo {

// Reads the receive state of a PacketStreamSocket for tests.
class PacketStreamSocketTestPeer {
 public:
  // The receive buffer's capacity; 0 before the first read.
  static int ReceiveBufferCapacity(const PacketStreamSocket& socket) {
    return socket.receive_buffer_ ? socket.receive_buffer_->capacity() : 0;
  }
  // The bytes received and not yet delivered.
  static unsigned int ReceivedLength(const PacketStreamSocket& socket) {
    return socket.read_end_ - socket.read_start_;
  }
};

}  // namespace lumo

#endif  // LUMO_NET_TESTING_PACKET_STREAM_SOCKET_TEST_PEER_H_
