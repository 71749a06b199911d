#ifndef LUMO_NET_TESTING_NO_DELAY_H_
#define LUMO_NET_TESTING_NO_DELAY_H_

// Reads a socket option of a connection the library made, found by its
// local address among this process's sockets: the library does not hand out
// its descriptors, and tests must see what the system was told. Header-only.

#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cstdint>
#else
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#endif

#include "lumo/net/ip_endpoint.h"
#include "lumo/net/stream_socket.h"

namespace lumo::testing {

// 1 when the TCP socket of this process whose local end is `local` has the
// IPPROTO_TCP flag `option` on, 0 when it is off, -1 when there is no such
// socket.
#if defined(_WIN32)
// The IPPROTO_TCP flag `option` of `socket` if it is a TCP socket whose local
// end is `local`: 1 or 0; -1 when it is another socket or none.
inline int TCPFlagIfSocketAt(SOCKET socket, const IPEndPoint& local,
                             int option) {
  int type = 0;
  int type_len = sizeof(type);
  if (::getsockopt(socket, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type),
                   &type_len) != 0 ||
      type != SOCK_STREAM) {
    return -1;
  }
  sockaddr_storage address = {};
  int address_len = sizeof(address);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address),
                    &address_len) != 0) {
    return -1;
  }
  IPEndPoint endpoint;
  if (!endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&address),
                             address_len) ||
      !(endpoint == local)) {
    return -1;
  }
  DWORD on = 0;
  int on_len = sizeof(on);
  if (::getsockopt(socket, IPPROTO_TCP, option, reinterpret_cast<char*>(&on),
                   &on_len) != 0) {
    return -1;
  }
  return on != 0 ? 1 : 0;
}

// 1 when the TCP socket of this process whose local end is `local` has the
// IPPROTO_TCP flag `option` on, 0 when it is off, -1 when there is no such
// socket. Windows lists no process's sockets, but a socket is a kernel
// handle, and handle values are small multiples of four: the test processes
// hold a few hundred handles at most, so the first 64 Ki values hold them all.
inline int TCPFlagOfSocketAt(const IPEndPoint& local, int option) {
  for (uintptr_t value = 4; value < (uintptr_t{1} << 16); value += 4) {
    const int found =
        TCPFlagIfSocketAt(static_cast<SOCKET>(value), local, option);
    if (found >= 0) return found;
  }
  return -1;
}
#else
inline int TCPFlagOfSocketAt(const IPEndPoint& local, int option) {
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
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, option, &on, &on_len) ==
        0) {
      found = on != 0 ? 1 : 0;
    }
    break;
  }
  ::closedir(dir);
  return found;
}
#endif

// TCP_NODELAY of the socket at `local`, as TCPFlagOfSocketAt gives it.
inline int NoDelayOfSocketAt(const IPEndPoint& local) {
  return TCPFlagOfSocketAt(local, TCP_NODELAY);
}

// TCP_CORK (the kernel holding back small writes) of the socket at `local`;
// -1 also where the platform has no such option.
inline int CorkOfSocketAt(const IPEndPoint& local) {
#if defined(TCP_CORK)
  return TCPFlagOfSocketAt(local, TCP_CORK);
#else
  (void)local;
  return -1;
#endif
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
