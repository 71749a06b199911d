/*
 * Forwards family and text queries on an address and port pair to the address functions, and
 * orders pairs by size, address and port.
 */
#include "lumo/net/ip_endpoint.h"

namespace lumo {

IPEndPoint::IPEndPoint() = default;

IPEndPoint::IPEndPoint(const IPAddress& address, uint16_t port)
    : address_(address), port_(port) {}

AddressFamily IPEndPoint::GetFamily() const {
  return GetAddressFamily(address_);
}

std::string IPEndPoint::ToString() const {
  return IPAddressToStringWithPort(address_, port_);
}

std::string IPEndPoint::ToStringWithoutPort() const {
  return address_.ToString();
}

bool IPEndPoint::operator<(const IPEndPoint& that) const {
  // IPv4 endpoints sort before IPv6 ones.
  if (address_.size() != that.address_.size()) {
    return address_.size() < that.address_.size();
  }
  if (address_ != that.address_) return address_ < that.address_;
  return port_ < that.port_;
}

}  // namespace lumo
