#ifndef LUMO_NET_NETWORK_SNAPSHOT_INTERNAL_H_
#define LUMO_NET_NETWORK_SNAPSHOT_INTERNAL_H_

#include <optional>
#include <string>
#include <vector>

namespace lumo::internal {

// One "name address" text per address of every interface that is up (IPv4
// and IPv6 only), in the order the system lists them; nullopt when the
// system refuses the list. Implemented by the platform file.
std::optional<std::vector<std::string>> ListInterfaceAddresses();

}  // namespace lumo::internal

#endif  // LUMO_NET_NETWORK_SNAPSHOT_INTERNAL_H_
