/*
 * Converts between IPEndPoint and the socket API's sockaddr_in and sockaddr_in6. Writing picks the
 * structure by the address's byte count, reading by the family field. Ports change between host
 * and network order on the way, while address bytes are copied as they are, since both sides hold
 * them in network order.
 */
#include <cstddef>
#include <cstring>

#include "lumo/net/ip_endpoint.h"
#include "lumo/net/sys_socket_types.h"

namespace lumo {

namespace {

// Kept as int so that comparisons with the int lengths are signed: a negative length counts as too
// small instead of becoming a huge unsigned value.
constexpr int kSockaddrInSize = static_cast<int>(sizeof(sockaddr_in));
constexpr int kSockaddrIn6Size = static_cast<int>(sizeof(sockaddr_in6));

}  // namespace

int IPEndPoint::GetSockAddrFamily() const {
  switch (address_.size()) {
    case IPAddress::kIPv4AddressSize:
      return AF_INET;
    case IPAddress::kIPv6AddressSize:
      return AF_INET6;
    default:
      return AF_UNSPEC;
  }
}

bool IPEndPoint::ToSockAddr(sockaddr* address, int* address_length) const {
  if (address == nullptr || address_length == nullptr) return false;
  switch (address_.size()) {
    case IPAddress::kIPv4AddressSize: {
      if (*address_length < kSockaddrInSize) return false;
      sockaddr_in addr;
      // Also clears the sin_zero padding, so no leftover stack bytes reach the caller's buffer.
      std::memset(&addr, 0, sizeof addr);
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port_);
      std::memcpy(&addr.sin_addr, address_.bytes().data(),
                  IPAddress::kIPv4AddressSize);
      std::memcpy(address, &addr, sizeof addr);
      *address_length = kSockaddrInSize;
      return true;
    }
    case IPAddress::kIPv6AddressSize: {
      if (*address_length < kSockaddrIn6Size) return false;
      // Flow information and scope id stay 0.
      sockaddr_in6 addr;
      std::memset(&addr, 0, sizeof addr);
      addr.sin6_family = AF_INET6;
      addr.sin6_port = htons(port_);
      std::memcpy(&addr.sin6_addr, address_.bytes().data(),
                  IPAddress::kIPv6AddressSize);
      std::memcpy(address, &addr, sizeof addr);
      *address_length = kSockaddrIn6Size;
      return true;
    }
    // An empty address (size 0) ends here too, with `*address_length` unchanged.
    default:
      return false;
  }
}

bool IPEndPoint::FromSockAddr(const sockaddr* address, int address_length) {
  if (address == nullptr) return false;
  // Copied out rather than cast: the caller's buffer need not be aligned for
  // the structure.
  decltype(sockaddr::sa_family) family;
  if (address_length < static_cast<int>(sizeof family)) return false;
  std::memcpy(
      &family,
      reinterpret_cast<const char*>(address) + offsetof(sockaddr, sa_family),
      sizeof family);
  switch (family) {
    case AF_INET: {
      if (address_length < kSockaddrInSize) return false;
      sockaddr_in addr;
      std::memcpy(&addr, address, sizeof addr);
      address_ = IPAddress(reinterpret_cast<const uint8_t*>(&addr.sin_addr),
                           IPAddress::kIPv4AddressSize);
      // Port bytes 0x01 0xBB give 443 whatever the host's byte order.
      port_ = ntohs(addr.sin_port);
      return true;
    }
    case AF_INET6: {
      if (address_length < kSockaddrIn6Size) return false;
      sockaddr_in6 addr;
      std::memcpy(&addr, address, sizeof addr);
      // The scope id is dropped: fe80::1 read with scope 2 is written back by ToSockAddr() with
      // scope 0.
      address_ = IPAddress(reinterpret_cast<const uint8_t*>(&addr.sin6_addr),
                           IPAddress::kIPv6AddressSize);
      port_ = ntohs(addr.sin6_port);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace lumo
