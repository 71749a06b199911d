#ifndef LUMO_NET_SOCKET_HELPERS_H_
#define LUMO_NET_SOCKET_HELPERS_H_

#include <cstdint>

#include "lumo/base/export.h"

namespace lumo {

// Thin, error-mapped access to raw platform sockets for host code that
// manages its own descriptors (the library's own sockets run on libuv and do
// not use these). Every function may be called from any thread.

#if defined(_WIN32)
// SOCKET and INVALID_SOCKET.
using SocketDescriptor = uintptr_t;
inline constexpr SocketDescriptor kInvalidSocket = ~SocketDescriptor{0};
// A Winsock event object (WSAEVENT).
using PlatformEventHandle = void*;
#else
using SocketDescriptor = int;
inline constexpr SocketDescriptor kInvalidSocket = -1;
// Readiness is reported on the descriptor itself; there is no event object.
using PlatformEventHandle = int;
#endif

// Starts the platform's socket library once per process (Winsock 2.2); later
// calls, and every call where there is nothing to start, do nothing. A failed
// start is neither reported nor retried.
LUMO_EXPORT void EnsureWinsockInit();

// Creates a socket. An AF_INET6 socket is made dual-stack (IPv6-only off) so
// that it also serves IPv4-mapped peers. Returns kInvalidSocket when the
// socket cannot be created or made dual-stack; GetSocketLastError() then
// tells why.
LUMO_EXPORT SocketDescriptor CreatePlatformSocket(int family, int type,
                                                  int protocol);

// Closes `socket`. Returns 0, or -1 on failure.
LUMO_EXPORT int ClosePlatformSocket(SocketDescriptor socket);

// The calling thread's last socket error (errno here).
LUMO_EXPORT int GetSocketLastError();

// Socket options. Each returns OK, or the NetError of the platform's error.
LUMO_EXPORT int SetReuseAddr(SocketDescriptor socket, bool reuse);
LUMO_EXPORT int SetSocketReceiveBufferSize(SocketDescriptor socket, int size);
LUMO_EXPORT int SetSocketSendBufferSize(SocketDescriptor socket, int size);
LUMO_EXPORT int SetTCPNoDelay(SocketDescriptor socket, bool no_delay);

// Polls a Winsock event object without waiting and resets it when it was
// signaled; returns whether it was. Where there are no event objects this
// has no work to do and returns false.
LUMO_EXPORT bool ResetEventIfSignaled(PlatformEventHandle event);

// A debugging check that the event is not signaled; it never affects the
// caller. Does nothing where there are no event objects.
LUMO_EXPORT void AssertEventNotSignaled(PlatformEventHandle event);

}  // namespace lumo

#endif  // LUMO_NET_SOCKET_HELPERS_H_
