// The connect job's time limit on Windows, with a connection attempt that
// hangs. Without network namespaces the hang comes from a listener whose
// accept queue is full and that never accepts: under Wine the sockets are
// the host's, whose kernel then drops further SYNs, so an attempt waits on
// its retransmissions. (Windows itself answers such a SYN with a reset; there
// the attempt fails at once and the test is skipped, outside CI.)

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <memory>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/socket_helpers.h"
#include "lumo/net/testing/connect_job_test_util.h"
#include "lumo/net/testing/skip_unless.h"
#include "lumo/net/transport_connect_job.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ScopedLogCapture;
using testing::ScopedTaskThread;
using testing::TestConnectJobDelegate;

// A listener on 127.0.0.1 that never accepts, with its accept queue filled
// by connections of its own; `hangs()` tells whether a further attempt is
// left waiting.
class FullListener {
 public:
  FullListener() {
    listener_ = Socket();
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address),
                    &length) != 0) {
      ADD_FAILURE() << "listener: " << WSAGetLastError();
      return;
    }
    port_ = ntohs(address.sin_port);
    // Connect until an attempt neither completes nor fails for a while.
    for (int i = 0; i < 16 && !hangs_; ++i) {
      SOCKET s = Socket();
      u_long non_blocking = 1;
      ioctlsocket(s, FIONBIO, &non_blocking);
      connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      timeval wait = {0, 300 * 1000};
      const int ready = select(0, nullptr, &writable, &failed, &wait);
      if (ready == 0) {
        hangs_ = true;
      } else if (FD_ISSET(s, &failed)) {
        refused_ = true;
        closesocket(s);
        break;
      }
      clients_.push_back(s);
    }
  }
  ~FullListener() {
    for (SOCKET s : clients_) closesocket(s);
    if (listener_ != INVALID_SOCKET) closesocket(listener_);
  }
  uint16_t port() const { return port_; }
  bool hangs() const { return hangs_; }
  bool refused() const { return refused_; }

 private:
  static SOCKET Socket() {
    return static_cast<SOCKET>(
        CreatePlatformSocket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  }

  SOCKET listener_ = INVALID_SOCKET;
  std::vector<SOCKET> clients_;
  uint16_t port_ = 0;
  bool hangs_ = false;
  bool refused_ = false;
};

TEST(ConnectJobWinTest, LimitEndsAHangingAttempt) {
  ScopedTaskThread io(EventPumpType::kIO);
  ScopedLogCapture log;
  FullListener listener;
  ASSERT_NE(listener.port(), 0);
  LUMO_SKIP_UNLESS(listener.hangs(),
                   listener.refused()
                       ? "a full accept queue refuses at once here"
                       : "no attempt could be made to hang");
  TestConnectJobDelegate delegate;
  std::unique_ptr<ConnectJob> job =
      TransportConnectJob::CreateTransportConnectJob(
          HostPortPair("127.0.0.1", listener.port()), &delegate);
  job->SetConnectTimeout(300);
  const absl::Time start = absl::Now();
  EXPECT_EQ(job->Connect(), ERR_IO_PENDING);
  EXPECT_EQ(delegate.WaitForResult(), ERR_TIMED_OUT);
  EXPECT_GE(delegate.report_time() - start, absl::Milliseconds(290));
  EXPECT_EQ(job->socket(), nullptr);
  EXPECT_TRUE(log.Contains("connect job timeout"));
  EXPECT_TRUE(log.Contains("connect job failed:-7"));
  // Nothing more is reported while the abandoned attempt winds down.
  TestConnectJobDelegate::RunFor(absl::Milliseconds(500));
  EXPECT_EQ(delegate.reports(), 1);
}

}  // namespace
}  // namespace lumo
