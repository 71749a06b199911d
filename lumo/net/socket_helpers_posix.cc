#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lumo/net/net_errors.h"
#include "lumo/net/socket_helpers.h"

namespace lumo {

namespace {

// setsockopt with a 4-byte integer value, mapped to a NetError. The error is
// read right after the call, before anything else can change it.
int SetIntOption(SocketDescriptor socket, int level, int option, int value) {
  if (setsockopt(socket, level, option, &value, sizeof value) == 0) return OK;
  return MapSystemErrorToNetError(static_cast<unsigned long>(errno));
}

}  // namespace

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

int SetReuseAddr(SocketDescriptor socket, bool reuse) {
  return SetIntOption(socket, SOL_SOCKET, SO_REUSEADDR, reuse ? 1 : 0);
}

int SetSocketReceiveBufferSize(SocketDescriptor socket, int size) {
  return SetIntOption(socket, SOL_SOCKET, SO_RCVBUF, size);
}

int SetSocketSendBufferSize(SocketDescriptor socket, int size) {
  return SetIntOption(socket, SOL_SOCKET, SO_SNDBUF, size);
}

int SetTCPNoDelay(SocketDescriptor socket, bool no_delay) {
  return SetIntOption(socket, IPPROTO_TCP, TCP_NODELAY, no_delay ? 1 : 0);
}

bool ResetEventIfSignaled(PlatformEventHandle event) {
  // No event objects: readiness lives on the descriptor, nothing to reset.
  return false;
}

void AssertEventNotSignaled(PlatformEventHandle event) {}

}  // namespace lumo
