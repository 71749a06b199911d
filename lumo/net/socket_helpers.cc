#include "lumo/net/socket_helpers.h"

#include "lumo/net/net_errors.h"
#include "lumo/net/sys_socket_types.h"

#if !defined(_WIN32)
#include <netinet/tcp.h>
#endif

namespace lumo {

namespace {

// setsockopt with a 4-byte integer value, mapped to a NetError. The error is
// read right after the call, before anything else can change it.
int SetIntOption(SocketDescriptor socket, int level, int option, int value) {
  if (setsockopt(socket, level, option, reinterpret_cast<const char*>(&value),
                 sizeof value) == 0) {
    return OK;
  }
  return MapSystemErrorToNetError(
      static_cast<unsigned long>(GetSocketLastError()));
}

}  // namespace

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

}  // namespace lumo
