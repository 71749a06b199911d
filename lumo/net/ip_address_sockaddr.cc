/*
 * Maps the project's address family values to the platform's socket constants, with unknown values
 * falling back to AF_UNSPEC.
 */
#include "lumo/net/ip_address.h"
#include "lumo/net/sys_socket_types.h"

namespace lumo {

int ConvertAddressFamily(AddressFamily address_family) {
  switch (address_family) {
    case ADDRESS_FAMILY_IPV4:
      return AF_INET;
    case ADDRESS_FAMILY_IPV6:
      return AF_INET6;
    case ADDRESS_FAMILY_UNSPECIFIED:
    default:
      return AF_UNSPEC;
  }
}

}  // namespace lumo
