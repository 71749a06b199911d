#ifndef LUMO_NET_IP_ENDPOINT_H_
#define LUMO_NET_IP_ENDPOINT_H_

#include <cstdint>
#include <string>

#include "lumo/base/export.h"
#include "lumo/net/ip_address.h"

struct sockaddr;

namespace lumo {

// An IP address and a port (in host byte order): one end of a transport
// connection. A plain value type.
class LUMO_EXPORT IPEndPoint {
 public:
  // An empty address and port 0.
  IPEndPoint();
  IPEndPoint(const IPAddress& address, uint16_t port);

  const IPAddress& address() const { return address_; }
  uint16_t port() const { return port_; }

  // The family of the address.
  AddressFamily GetFamily() const;
  // AF_INET or AF_INET6 by address size, AF_UNSPEC for anything else.
  int GetSockAddrFamily() const;

  // Writes the endpoint as a sockaddr_in or sockaddr_in6 into `address`,
  // whose size in bytes `*address_length` gives, and sets `*address_length`
  // to the size used. Returns false, writing nothing, when the address is not
  // IPv4 or IPv6 or the buffer is too small.
  bool ToSockAddr(sockaddr* address, int* address_length) const;

  // Reads an AF_INET or AF_INET6 structure of `address_length` bytes.
  // Returns false and leaves the endpoint unchanged for other families or
  // a length too short for the structure.
  bool FromSockAddr(const sockaddr* address, int address_length);

  // "a.b.c.d:port" or "[v6]:port" (empty when the address has no text).
  std::string ToString() const;
  // The address text alone.
  std::string ToStringWithoutPort() const;

  bool operator==(const IPEndPoint& that) const {
    return address_ == that.address_ && port_ == that.port_;
  }
  bool operator!=(const IPEndPoint& that) const { return !(*this == that); }
  // By address size, then address, then port.
  bool operator<(const IPEndPoint& that) const;

 private:
  IPAddress address_;
  uint16_t port_ = 0;
};

}  // namespace lumo

#endif  // LUMO_NET_IP_ENDPOINT_H_
