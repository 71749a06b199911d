#include "lumo/net/proxy_config_system.h"

namespace lumo {

bool ProxyConfigFromSystem(ProxyConfig* config, std::string* error) {
  *error =
      "reading the system's proxy settings is not available on this system "
      "(only on Windows); the environment's proxy variables are read by "
      "ProxyConfigFromEnvironment";
  return false;
}

}  // namespace lumo
