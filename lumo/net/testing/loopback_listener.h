#ifndef LUMO_NET_TESTING_LOOPBACK_LISTENER_H_
#define LUMO_NET_TESTING_LOOPBACK_LISTENER_H_

// Plain POSIX loopback sockets for the test peers that run on threads of
// their own, outside any IO thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace lumo {
namespace testing {

// 127.0.0.1 at `port` (0: any port, for bind).
inline sockaddr_in LoopbackAddress(uint16_t port) {
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A TCP socket listening on `address` (port 0: the system picks one), with
// room for `backlog` connections; `*port` is set to the port. -1 on
// failure, with nothing left open.
inline int ListenOn(const sockaddr* address, socklen_t size, int backlog,
                    uint16_t* port) {
  const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage bound = {};
  socklen_t bound_size = sizeof(bound);
  if (::bind(fd, address, size) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_size) !=
          0) {
    ::close(fd);
    return -1;
  }
  *port = bound.ss_family == AF_INET6
              ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return fd;
}

// ListenOn 127.0.0.1.
inline int ListenOnLoopback(int backlog, uint16_t* port) {
  const sockaddr_in address = LoopbackAddress(0);
  return ListenOn(reinterpret_cast<const sockaddr*>(&address), sizeof(address),
                  backlog, port);
}

// ListenOn 127.0.0.1 with SO_REUSEADDR, at `*port` (0: the system picks
// one, and `*port` is set to it). A test peer that listened this way can be
// stopped and started again on the same port while connections of its last
// run linger in TIME_WAIT (they keep the flag of the listener that
// accepted them, so the first listener needs it too).
inline int ListenOnLoopbackReusable(int backlog, uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address = LoopbackAddress(*port);
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address),
             sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(address.sin_port);
  return fd;
}

// ListenOn ::1.
inline int ListenOnIPv6Loopback(int backlog, uint16_t* port) {
  sockaddr_in6 address = {};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  return ListenOn(reinterpret_cast<const sockaddr*>(&address), sizeof(address),
                  backlog, port);
}

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_LOOPBACK_LISTENER_H_
