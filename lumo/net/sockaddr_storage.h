#ifndef LUMO_NET_SOCKADDR_STORAGE_H_
#define LUMO_NET_SOCKADDR_STORAGE_H_

#include "lumo/base/export.h"
#include "lumo/net/sys_socket_types.h"

namespace lumo {

// Room for any platform socket address, for calls that fill or read one
// (IPEndPoint::ToSockAddr / FromSockAddr, getsockname and the like). `addr`
// always points at this object's own storage; `addr_len` is the length in
// use, initially the full size.
struct LUMO_EXPORT SockaddrStorage {
  SockaddrStorage();
  // Copies `addr_len` bytes of the other's storage and its length; `addr`
  // keeps pointing at this object's own storage.
  SockaddrStorage(const SockaddrStorage& other);
  SockaddrStorage& operator=(const SockaddrStorage& other);

  // For platform calls that write the length back through an int*.
  int* GetAddrLenAsIntPtr() { return &addr_len; }

  sockaddr_storage addr_storage;
  int addr_len;
  sockaddr* const addr;
};

}  // namespace lumo

#endif  // LUMO_NET_SOCKADDR_STORAGE_H_
