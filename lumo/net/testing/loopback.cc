/*
 * Builds and tears down loopback TCP connections on an IO thread and checks whether TCP handles
 * are left on its loop. Sockets are touched inside io.Run, whose lambdas fill locals of the
 * calling function. Results are waited for between these runs, which leaves the IO thread free to
 * complete the operations.
 */
#include "lumo/net/testing/loopback.h"

#include <uv.h>

#include <utility>

#include "absl/time/clock.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/task/current_thread.h"

namespace lumo {
namespace testing {

bool MakeConnectedPair(TestIOThread& io, const IPAddress& address,
                       ConnectedPair* pair) {
  std::unique_ptr<TCPServerSocket> listener;
  std::unique_ptr<StreamSocket> client;
  std::unique_ptr<StreamSocket> accepted;
  TestCompletionCallback connect_callback;
  TestCompletionCallback accept_callback;
  int listen_rv = ERR_FAILED;
  int connect_rv = ERR_FAILED;
  int accept_rv = ERR_FAILED;
  io.Run([&] {
    listener = std::make_unique<TCPServerSocket>();
    listen_rv = listener->Listen(IPEndPoint(address, 0), 16);
    if (listen_rv != OK) return;
    IPEndPoint local;
    listener->GetLocalAddress(&local);
    // Port 0 above lets the system choose, so the client must connect to the address read back
    // from the listener.
    client = std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{local});
    connect_rv = client->Connect(connect_callback.callback());
    accept_rv = listener->Accept(&accepted, accept_callback.callback());
  });
  // Stops at the first failure: after a failed Listen neither callback is waited for, as no
  // operation was started.
  bool ok = listen_rv == OK && connect_callback.GetResult(connect_rv) == OK &&
            accept_callback.GetResult(accept_rv) == OK;
  io.Run([&] {
    // Destroyed while accept_callback still exists, since the Accept may still be pending after a
    // failed connect.
    listener.reset();
    if (ok) {
      pair->client = std::move(client);
      pair->server = std::move(accepted);
    } else {
      client.reset();
      accepted.reset();
    }
  });
  return ok;
}

void DestroyPair(TestIOThread& io, ConnectedPair* pair) {
  io.Run([&] {
    pair->client.reset();
    pair->server.reset();
  });
}

bool IPv6LoopbackAvailable(TestIOThread& io) {
  int rv = ERR_FAILED;
  io.Run([&] {
    TCPServerSocket listener;
    rv = listener.Listen(IPEndPoint(IPAddress::IPv6Localhost(), 0), 1);
  });
  return rv == OK;
}

int CountTCPHandlesOnCurrentLoop() {
  int count = 0;
  uv_walk(
      CurrentIOThread::Get().GetUVLoop(),
      [](uv_handle_t* handle, void* arg) {
        // uv_walk takes a plain function pointer, so the lambda captures nothing and reaches the
        // count through arg.
        if (handle->type == UV_TCP) ++*static_cast<int*>(arg);
      },
      &count);
  return count;
}

bool WaitForNoTCPHandles(TestIOThread& io) {
  absl::Time deadline = absl::Now() + kTestTimeout;
  while (absl::Now() < deadline) {
    int count = -1;
    io.Run([&] { count = CountTCPHandlesOnCurrentLoop(); });
    if (count == 0) return true;
    // Sleeping on the calling thread lets the loop finish closing handles between two counts.
    absl::SleepFor(absl::Milliseconds(10));
  }
  return false;
}

}  // namespace testing
}  // namespace lumo
