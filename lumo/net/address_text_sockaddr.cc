#include <cstdint>
#include <cstring>

#include "lumo/net/address_text.h"
#include "lumo/net/sys_socket_types.h"

namespace lumo {

namespace {

// The longest IPv6 text, with a dotted-quad tail ("INET6_ADDRSTRLEN - 1").
constexpr size_t kMaxIPv6TextLength = 45;

}  // namespace

int inet_pton(int af, const char* src, void* dst) {
  if (src == nullptr || dst == nullptr) return -1;
  switch (af) {
    case AF_INET:
      return inet_pton4(src, static_cast<uint8_t*>(dst));
    case AF_INET6: {
      const char* zone = std::strchr(src, '%');
      if (zone == nullptr) return inet_pton6(src, static_cast<uint8_t*>(dst));
      const size_t len = static_cast<size_t>(zone - src);
      if (len > kMaxIPv6TextLength) return -1;
      char address[kMaxIPv6TextLength + 1];
      std::memcpy(address, src, len);
      address[len] = '\0';
      return inet_pton6(address, static_cast<uint8_t*>(dst));
    }
    default:
      return -1;
  }
}

int inet_ntop(int af, const void* src, char* dst, size_t size) {
  switch (af) {
    case AF_INET:
      return inet_ntop4(static_cast<const uint8_t*>(src), dst, size);
    case AF_INET6:
      return inet_ntop6(static_cast<const uint8_t*>(src), dst, size);
    default:
      return -1;
  }
}

int ip4_addr(const char* ip, int port, sockaddr_in* addr) {
  if (addr == nullptr) return -1;
  std::memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(static_cast<uint16_t>(port));
  return lumo::inet_pton(AF_INET, ip, &addr->sin_addr.s_addr);
}

int ip6_addr(const char* ip, int port, sockaddr_in6* addr) {
  if (addr == nullptr) return -1;
  std::memset(addr, 0, sizeof *addr);
  addr->sin6_family = AF_INET6;
  addr->sin6_port = htons(static_cast<uint16_t>(port));
  if (ip == nullptr) return -1;
  if (const char* zone = std::strchr(ip, '%')) {
    // Leading decimal digits; a number too large for the field saturates.
    uint32_t scope_id = 0;
    for (const char* p = zone + 1; *p >= '0' && *p <= '9'; ++p) {
      const uint32_t digit = static_cast<uint32_t>(*p - '0');
      scope_id = scope_id > (UINT32_MAX - digit) / 10 ? UINT32_MAX
                                                      : scope_id * 10 + digit;
    }
    addr->sin6_scope_id = scope_id;
  }
  // The whole address part is parsed: cutting it short could turn a bad
  // address into a different, valid one.
  return lumo::inet_pton(AF_INET6, ip, &addr->sin6_addr);
}

int ip4_name(const sockaddr_in* src, char* dst, size_t size) {
  return lumo::inet_ntop(AF_INET, &src->sin_addr, dst, size);
}

int ip6_name(const sockaddr_in6* src, char* dst, size_t size) {
  return lumo::inet_ntop(AF_INET6, &src->sin6_addr, dst, size);
}

}  // namespace lumo
