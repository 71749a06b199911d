#ifndef LUMO_NET_TESTING_NO_DELAY_H_
#define LUMO_NET_TESTING_NO_DELAY_H_

// Reads a socket option of a connection the library made, found by its
// local address among this process's descriptors: the library does not
// hand out its descriptors, and tests must see what the kernel was told.
// Header-only, POSIX.

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"

namespace lumo::testing {

// 1 when the TCP socket of this process whose local end is `local` has
// TCP_NODELAY on, 0 when it is off, -1 when there is no such socket.
inline int NoDelayOfSocketAt(const IPEndPoint& local) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    int type = 0;
    socklen_t type_len = sizeof(type);
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type,
                     &type_len) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage address = {};
    socklen_t address_len = sizeof(address);
    if (::getsockname(static_cast<int>(fd),
                      reinterpret_cast<sockaddr*>(&address),
                      &address_len) != 0) {
      continue;
    }
    IPEndPoint endpoint;
    if (!endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&address),
                               static_cast<int>(address_len)) ||
        !(endpoint == local)) {
      continue;
    }
    int on = 0;
    socklen_t on_len = sizeof(on);
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on,
                     &on_len) == 0) {
      found = on != 0 ? 1 : 0;
    }
    break;
  }
  ::closedir(dir);
  return found;
}

// NoDelayOfSocketAt for the connection under `socket` (a TCP socket, or a
// tunnel through a proxy, whose local end is that of its TCP connection).
inline int NoDelayOf(const StreamSocket& socket) {
  IPEndPoint local;
  if (socket.GetLocalAddress(&local) != 0) return -1;
  return NoDelayOfSocketAt(local);
}

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_NO_DELAY_H_
