#include <string>

#include "lumo/net/host_resolver_internal.h"

namespace lumo::internal {

// Windows keeps its resolver's configuration in the registry and its own
// cache service; no name is known to be answered without it, so every lookup
// goes to a resolver thread.
bool IsHostsFileName(const std::string& host) { return false; }

// There is no fork() to survive.
void RegisterForkHandlers(void (*prepare)(), void (*parent)(),
                          void (*child)()) {}

}  // namespace lumo::internal
