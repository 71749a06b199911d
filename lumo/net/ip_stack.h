#ifndef LUMO_NET_IP_STACK_H_
#define LUMO_NET_IP_STACK_H_

#include "lumo/base/export.h"

namespace lumo {

// Which IP families have a default gateway on this machine; a bit set.
enum IPStackType {
  IP_STACK_NONE = 0,
  IP_STACK_IPV4 = 1 << 0,
  IP_STACK_IPV6 = 1 << 1,
  IP_STACK_DUAL = IP_STACK_IPV4 | IP_STACK_IPV6,
};

// Looks at the first default gateway of each network interface. IPv4 is
// reported when any interface has one (0.0.0.0, a default route over a
// point-to-point link, counts); IPv6 when any interface has one other than
// "::". A family whose query fails is simply left out, so IP_STACK_NONE also
// stands for "could not tell". On Linux the routing table of the calling
// thread's network namespace is read from /proc (the IPv4 main table and the
// IPv6 routes); routes that are down or of the reject kind are ignored.
// Keeps no state; thread-safe.
LUMO_EXPORT IPStackType DetectIPStack();

}  // namespace lumo

#endif  // LUMO_NET_IP_STACK_H_
