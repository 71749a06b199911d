#ifndef LUMO_NET_NETWORK_SNAPSHOT_H_
#define LUMO_NET_NETWORK_SNAPSHOT_H_

#include <memory>
#include <string>

#include "lumo/base/export.h"

namespace lumo {

// What a poll of the machine's network sees, as a text that is equal for
// two polls exactly when nothing that matters for a connection changed in
// between. Polled by PacketSession on its IO thread; a host or a test may
// hand the session a source of its own.
class LUMO_EXPORT NetworkSnapshotSource {
 public:
  virtual ~NetworkSnapshotSource();

  // The current snapshot. Runs on the thread of the session that polls it;
  // must not block for long (it runs between the IO thread's tasks).
  virtual std::string Take() = 0;

  // The machine's own: the IP stack (which families have a default gateway,
  // see DetectIPStack) and every interface that is up, with each of its
  // IPv4 and IPv6 addresses, in a fixed order.
  static std::unique_ptr<NetworkSnapshotSource> CreateSystemSource();
};

// The snapshot CreateSystemSource's source takes. Thread-safe; keeps no
// state. An interface list the system refuses to give is left out (the
// snapshot then holds only the IP stack).
LUMO_EXPORT std::string TakeSystemNetworkSnapshot();

}  // namespace lumo

#endif  // LUMO_NET_NETWORK_SNAPSHOT_H_
