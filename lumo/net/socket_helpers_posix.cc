#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lumo/net/socket_helpers.h"

namespace lumo {

void EnsureWinsockInit() {
  // POSIX sockets need no start-up.
}

SocketDescriptor CreatePlatformSocket(int family, int type, int protocol) {
  EnsureWinsockInit();
  const SocketDescriptor s = socket(family, type, protocol);
  if (s == kInvalidSocket) return kInvalidSocket;
  if (family == AF_INET6) {
    const int v6_only = 0;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only) !=
        0) {
      // Report the option's failure, not whatever closing does to errno.
      const int error = errno;
      close(s);
      errno = error;
      return kInvalidSocket;
    }
  }
  return s;
}

int ClosePlatformSocket(SocketDescriptor socket) {
  return close(socket) == 0 ? 0 : -1;
}

int GetSocketLastError() { return errno; }

bool ResetEventIfSignaled(PlatformEventHandle event) {
  // No event objects: readiness lives on the descriptor, nothing to reset.
  return false;
}

void AssertEventNotSignaled(PlatformEventHandle event) {}

}  // namespace lumo
