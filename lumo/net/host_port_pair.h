#ifndef LUMO_NET_HOST_PORT_PAIR_H_
#define LUMO_NET_HOST_PORT_PAIR_H_

#include <string>

#include "lumo/base/export.h"

namespace lumo {

class IPEndPoint;

// Where a connection goes: a host name or textual IP literal and a port. The
// host is kept exactly as given (not validated, not case-folded). A plain
// value; one object is used by one thread at a time.
class LUMO_EXPORT HostPortPair {
 public:
  // An empty host and port 0.
  HostPortPair();
  HostPortPair(const std::string& host, unsigned short port);

  HostPortPair(const HostPortPair& other);
  HostPortPair& operator=(const HostPortPair& other);
  // The moved-from pair keeps its port and is left with an empty host.
  HostPortPair(HostPortPair&& other) noexcept;
  HostPortPair& operator=(HostPortPair&& other) noexcept;
  ~HostPortPair();

  // The endpoint's address text (without brackets or port) and its port.
  static HostPortPair FromIPEndPoint(const IPEndPoint& endpoint);

  const std::string& host() const { return host_; }
  unsigned short port() const { return port_; }
  void set_host(const std::string& host);
  void set_port(unsigned short port) { port_ = port; }

  // Hosts equal byte for byte (case-sensitive) and ports equal.
  bool Equals(const HostPortPair& other) const;
  bool operator==(const HostPortPair& other) const { return Equals(other); }
  bool operator!=(const HostPortPair& other) const { return !Equals(other); }
  // Orders by port first, then by host, byte-wise.
  bool operator<(const HostPortPair& other) const;

  // True only for an empty host together with port 0.
  bool IsEmpty() const;

  // "host:port" with the host as stored: an IPv6 literal is not bracketed
  // ("::1:443").
  std::string ToString() const;

 private:
  std::string host_;
  unsigned short port_;
};

}  // namespace lumo

#endif  // LUMO_NET_HOST_PORT_PAIR_H_
