#ifndef LUMO_NET_TCP_SOCKET_LIBUV_INTERNAL_H_
#define LUMO_NET_TCP_SOCKET_LIBUV_INTERNAL_H_

#include <uv.h>

namespace lumo {
namespace internal {

// The platform side of TCPSocketLibuv. All on the socket's IO thread.

// Keeps a write to a connection the peer has reset from raising SIGPIPE,
// which would end the process: blocks the signal on the calling thread (once
// per thread; threads started from it afterwards inherit the mask), so such
// a write fails with EPIPE instead.
void BlockSigPipeOnCurrentThread();

// Sets SO_NOSIGPIPE on the handle's socket where the platform has the option;
// does nothing elsewhere, and on a handle without a socket yet.
void SetNoSigPipe(uv_tcp_t* handle);

// Holds back (`cork` true) or releases and sends (false) the bytes written
// to the handle's socket, where the platform can (TCP_CORK); returns whether
// it did.
bool SetCork(uv_tcp_t* handle, bool cork);

// Switches keep-alive probes on (after `delay` seconds idle) or off for the
// handle's socket; a libuv status.
int SetKeepAlive(uv_tcp_t* handle, bool enable, unsigned int delay);

// Takes the next connection that waits in the kernel's queue of the
// listening `listener` into `client`, a handle initialised but not yet
// opened. OK, ERR_IO_PENDING when no connection waits, or the NetError of the
// failure; `client` is left unopened unless the result is OK.
int AcceptWaitingConnection(uv_tcp_t* listener, uv_tcp_t* client);

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_NET_TCP_SOCKET_LIBUV_INTERNAL_H_
