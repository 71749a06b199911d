/*
 * Defines the socket classes' destructors out of line, plus a SetNoDelay fallback that returns
 * false.
 */
#include "lumo/net/stream_socket.h"

#include "lumo/net/transport_client_socket.h"

namespace lumo {

Socket::~Socket() = default;

StreamSocket::~StreamSocket() = default;

TransportClientSocket::~TransportClientSocket() = default;

bool TransportClientSocket::SetNoDelay(bool no_delay) { return false; }

}  // namespace lumo
