/*
 * Renders the machine's network state as text, so that a poller can detect a change by comparing
 * strings: first the IP stack, then the sorted interface addresses.
 */
#include "lumo/net/network_snapshot.h"

#include <algorithm>
#include <string>
#include <vector>

#include "lumo/net/ip_stack.h"
#include "lumo/net/network_snapshot_internal.h"

namespace lumo {

namespace {

class SystemNetworkSnapshotSource : public NetworkSnapshotSource {
 public:
  std::string Take() override { return TakeSystemNetworkSnapshot(); }
};

}  // namespace

NetworkSnapshotSource::~NetworkSnapshotSource() = default;

// static
std::unique_ptr<NetworkSnapshotSource>
NetworkSnapshotSource::CreateSystemSource() {
  return std::make_unique<SystemNetworkSnapshotSource>();
}

std::string TakeSystemNetworkSnapshot() {
  // The enum prints as its number, so a machine with both families starts with "stack 3".
  std::string snapshot = "stack " + std::to_string(DetectIPStack()) + "\n";
  std::optional<std::vector<std::string>> addresses =
      internal::ListInterfaceAddresses();
  // A refused list gives the same text as an empty one.
  if (!addresses) return snapshot;
  // The system's order may change without anything else changing.
  std::sort(addresses->begin(), addresses->end());
  for (const std::string& line : *addresses) {
    snapshot += line;
    snapshot += '\n';
  }
  return snapshot;
}

}  // namespace lumo
