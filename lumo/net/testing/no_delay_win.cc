// The system headers in the order they need (winsock2.h before windows.h).
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstdint>

#include "lumo/net/testing/no_delay.h"

namespace lumo::testing {

// Windows lists no process's sockets, but a socket is a kernel handle, and
// handle values are small multiples of 4: every value up to a bound that a
// test process does not reach is asked for its socket type, which fails
// (WSAENOTSOCK) for any handle that is not a socket.
int NoDelayOfSocketAt(const IPEndPoint& local) {
  constexpr uintptr_t kHandleBound = 1 << 16;
  for (uintptr_t value = 4; value < kHandleBound; value += 4) {
    const SOCKET s = static_cast<SOCKET>(value);
    int type = 0;
    int type_len = sizeof(type);
    if (::getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                     &type_len) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage address = {};
    int address_len = sizeof(address);
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&address), &address_len) !=
        0) {
      continue;
    }
    IPEndPoint endpoint;
    if (!endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&address),
                               address_len) ||
        !(endpoint == local)) {
      continue;
    }
    // A BOOL option; a system may write fewer bytes than an int holds.
    int on = 0;
    int on_len = sizeof(on);
    if (::getsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<char*>(&on),
                     &on_len) != 0) {
      return -1;
    }
    return on != 0 ? 1 : 0;
  }
  return -1;
}

}  // namespace lumo::testing
