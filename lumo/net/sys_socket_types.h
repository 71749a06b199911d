#ifndef LUMO_NET_SYS_SOCKET_TYPES_H_
#define LUMO_NET_SYS_SOCKET_TYPES_H_

// The platform's socket address structures (sockaddr, sockaddr_in,
// sockaddr_in6, sockaddr_storage) and address family constants. Headers that
// need these types in full include this one instead of the system headers.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#endif  // LUMO_NET_SYS_SOCKET_TYPES_H_
