#ifndef LUMO_NET_TESTING_SCOPED_PLATFORM_SOCKET_H_
#define LUMO_NET_TESTING_SCOPED_PLATFORM_SOCKET_H_

#include "lumo/net/socket_helpers.h"

namespace lumo::testing {

// Closes a raw platform socket at the end of a test.
class ScopedSocket {
 public:
  explicit ScopedSocket(SocketDescriptor s) : s_(s) {}
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;
  ~ScopedSocket() {
    if (s_ != kInvalidSocket) ClosePlatformSocket(s_);
  }
  SocketDescriptor get() const { return s_; }

 private:
  SocketDescriptor s_;
};

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_SCOPED_PLATFORM_SOCKET_H_
