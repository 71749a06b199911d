#ifndef LUMO_NET_TESTING_NO_DELAY_H_
#define LUMO_NET_TESTING_NO_DELAY_H_

// Reads a socket option of a connection the library made, found by its
// local address among this process's sockets: the library does not hand
// out its descriptors, and tests must see what the system was told.

#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"

namespace lumo::testing {

// 1 when the TCP socket of this process whose local end is `local` has
// TCP_NODELAY on, 0 when it is off, -1 when there is no such socket.
int NoDelayOfSocketAt(const IPEndPoint& local);

// NoDelayOfSocketAt for the connection under `socket` (a TCP socket, or a
// tunnel through a proxy, whose local end is that of its TCP connection).
inline int NoDelayOf(const StreamSocket& socket) {
  IPEndPoint local;
  if (socket.GetLocalAddress(&local) != 0) return -1;
  return NoDelayOfSocketAt(local);
}

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_NO_DELAY_H_
