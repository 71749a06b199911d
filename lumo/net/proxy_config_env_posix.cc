#include <stdlib.h>

#include "lumo/net/proxy_config_env.h"

namespace lumo {

EnvironmentLookup ProcessEnvironmentLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
#if defined(__GLIBC__)
    const char* value = secure_getenv(name.c_str());
#else
    const char* value = getenv(name.c_str());
#endif
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace lumo
