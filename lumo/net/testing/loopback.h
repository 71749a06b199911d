#ifndef LUMO_NET_TESTING_LOOPBACK_H_
#define LUMO_NET_TESTING_LOOPBACK_H_

#include <memory>

#include "lumo/net/ip_address.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/testing/test_io_thread.h"

namespace lumo {
namespace testing {

// Two ends of one loopback TCP connection. Created on an IO thread; they
// must be used and destroyed there.
struct ConnectedPair {
  std::unique_ptr<StreamSocket> client;
  std::unique_ptr<StreamSocket> server;
};

// Listens on `address` (port chosen by the system), connects a
// TCPClientSocket to it and accepts the connection, all on `io`. Call from
// the test thread. Returns false (and leaves `pair` empty) on any failure.
bool MakeConnectedPair(TestIOThread& io, const IPAddress& address,
                       ConnectedPair* pair);

// Destroys both ends on `io`.
void DestroyPair(TestIOThread& io, ConnectedPair* pair);

// Whether ::1 can be listened on (false in containers without IPv6).
bool IPv6LoopbackAvailable(TestIOThread& io);

// libuv TCP handles on the calling IO thread's loop, closing ones included
// (their memory is freed only when libuv finishes closing them).
int CountTCPHandlesOnCurrentLoop();

// Waits until the IO thread's loop has no TCP handle left; false when some
// remain after a generous time.
bool WaitForNoTCPHandles(TestIOThread& io);

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_LOOPBACK_H_
