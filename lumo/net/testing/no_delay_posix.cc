/*
 * Finds the TCP_NODELAY state of a socket known only by its local address, by walking the
 * process's open descriptors, dropping those that are not stream sockets and comparing the bound
 * address of the rest.
 */
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>

#include "lumo/net/testing/no_delay.h"

namespace lumo::testing {

// The process's descriptors are the entries of /proc/self/fd.
int NoDelayOfSocketAt(const IPEndPoint& local) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", the directory entries that are not descriptor numbers.
    if (end == entry->d_name || *end != '\0') continue;
    int type = 0;
    socklen_t type_len = sizeof(type);
    // This query fails for descriptors that are not sockets, such as plain files or the one
    // opendir holds, and so filters them out.
    if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type,
                     &type_len) != 0 ||
        type != SOCK_STREAM) {
      continue;
    }
    sockaddr_storage address = {};
    socklen_t address_len = sizeof(address);
    if (::getsockname(static_cast<int>(fd),
                      reinterpret_cast<sockaddr*>(&address),
                      &address_len) != 0) {
      continue;
    }
    IPEndPoint endpoint;
    if (!endpoint.FromSockAddr(reinterpret_cast<sockaddr*>(&address),
                               static_cast<int>(address_len)) ||
        !(endpoint == local)) {
      continue;
    }
    int on = 0;
    socklen_t on_len = sizeof(on);
    if (::getsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &on,
                     &on_len) == 0) {
      // If the option cannot be read, found stays -1, and the search still ends at this match.
      found = on != 0 ? 1 : 0;
    }
    break;
  }
  ::closedir(dir);
  return found;
}

}  // namespace lumo::testing
