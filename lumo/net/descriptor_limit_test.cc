// At the descriptor limit (RLIMIT_NOFILE lowered in a forked child, every
// descriptor below it taken), connects, accepts and IO-thread starts fail
// with a clear error, and once descriptors are free again the same process
// connects, accepts and starts threads as before.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/testing/test_io_thread.h"
#include "lumo/task/event.h"
#include "lumo/task/run_loop_thread.h"

namespace lumo {
namespace {

using testing::TestCompletionCallback;
using testing::TestIOThread;

// Runs `body` in a forked child; the result is whether the child ran it to
// the end without a test failure.
::testing::AssertionResult RunInChild(void (*body)()) {
  const pid_t pid = fork();
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    body();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    return ::testing::AssertionFailure() << "waitpid failed";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "child " << (WIFSIGNALED(status) ? "killed by signal " : "exit ")
         << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
}

// Takes every free descriptor below the limit and gives them back.
class DescriptorHog {
 public:
  // Lowers the soft limit to what is open now plus `headroom`, then fills
  // the headroom.
  explicit DescriptorHog(int headroom) {
    int open_now = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) open_now = fd + 1;
    }
    rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = open_now + headroom;
    EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
    Fill();
  }
  ~DescriptorHog() { Free(); }

  void Fill() {
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        EXPECT_EQ(EMFILE, errno);
        break;
      }
      fds_.push_back(fd);
    }
  }
  // Gives one descriptor back, for the caller to take.
  void FreeOne() {
    if (fds_.empty()) return;
    close(fds_.back());
    fds_.pop_back();
  }
  void Free() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }

 private:
  std::vector<int> fds_;
};

// A plain socket connecting to `port`, made while descriptors are free; the
// listener's queue holds the connection until it is accepted.
int ConnectRaw(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  return fd;
}

class ReportingDelegate : public ConnectJob::Delegate {
 public:
  explicit ReportingDelegate(TestCompletionCallback* callback)
      : callback_(callback->callback()) {}
  void OnConnectJobComplete(int result, ConnectJob*) override {
    std::move(callback_)(result);
  }

 private:
  CompletionOnceCallback callback_;
};

// Connects a TCPClientSocket and a connect job to `endpoint`; returns both
// results.
std::pair<int, int> ConnectBothWays(TestIOThread& io,
                                    const IPEndPoint& endpoint) {
  TestCompletionCallback socket_callback;
  TestCompletionCallback job_callback;
  ReportingDelegate delegate(&job_callback);
  std::unique_ptr<TCPClientSocket> socket;
  std::unique_ptr<ConnectJob> job;
  int socket_rv = ERR_FAILED;
  int job_rv = ERR_FAILED;
  io.Run([&] {
    socket =
        std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{endpoint});
    socket_rv = socket->Connect(socket_callback.callback());
    job =
        ConnectJob::CreateConnectJob(HostPortPair("127.0.0.1", endpoint.port()),
                                     ProxyServer::Direct(), &delegate);
    job_rv = job->Connect();
  });
  socket_rv = socket_callback.GetResult(socket_rv);
  job_rv = job_callback.GetResult(job_rv);
  io.Run([&] {
    socket.reset();
    job.reset();
  });
  return {socket_rv, job_rv};
}

// Accepts one connection on `listener`; returns the result.
int AcceptOne(TestIOThread& io, TCPServerSocket* listener) {
  TestCompletionCallback callback;
  std::unique_ptr<StreamSocket> accepted;
  int rv = ERR_FAILED;
  io.Run([&] { rv = listener->Accept(&accepted, callback.callback()); });
  rv = callback.GetResult(rv);
  io.Run([&] { accepted.reset(); });
  return rv;
}

// Whether a new IO thread starts and runs a task.
bool StartIOThread() {
  RunLoopThread thread("limit-io", EventPumpType::kIO);
  if (!thread.Start() || !thread.WaitUntilStarted()) return false;
  Event ran(Event::ResetPolicy::kManual);
  if (!thread.GetTaskRunner()->PostTask(FROM_HERE, [&] { ran.Signal(); })) {
    return false;
  }
  return ran.WaitWithTimeout(absl::Seconds(10));
}

void ConnectsAndAcceptsAtTheLimit() {
  TestIOThread io("limit-test-io");
  // Connects go to `target`; `listener` only ever sees the raw peers made
  // here, so what it accepts is known.
  std::unique_ptr<TCPServerSocket> listener;
  std::unique_ptr<TCPServerSocket> target;
  IPEndPoint local;
  IPEndPoint target_address;
  io.Run([&] {
    listener = std::make_unique<TCPServerSocket>();
    target = std::make_unique<TCPServerSocket>();
    const IPEndPoint any_port(IPAddress::IPv4Localhost(), 0);
    ASSERT_EQ(OK, listener->Listen(any_port, 16));
    ASSERT_EQ(OK, target->Listen(any_port, 16));
    listener->GetLocalAddress(&local);
    target->GetLocalAddress(&target_address);
  });
  ASSERT_NE(0, local.port());
  TestCompletionCallback accept_callback;
  std::unique_ptr<StreamSocket> accepted;
  int accept_rv = ERR_FAILED;
  // Everything works before the limit is reached. (This also warms the
  // undefined-behaviour sanitizer's type cache: its first look at an object
  // needs a pipe, which it cannot get at the limit.)
  {
    const auto [socket_rv, job_rv] = ConnectBothWays(io, target_address);
    EXPECT_EQ(OK, socket_rv) << ErrorToShortString(socket_rv);
    EXPECT_EQ(OK, job_rv) << ErrorToShortString(job_rv);
    const int peer = ConnectRaw(local.port());
    EXPECT_EQ(OK, AcceptOne(io, listener.get()));
    close(peer);
  }

  // At the limit only results are recorded: a failing check would print,
  // and printing under the sanitizers needs descriptors.
  std::pair<int, int> at_limit;
  int refused_peer_poll = -1;
  ssize_t refused_peer_read = -1;
  int refused_peer_errno = 0;
  int accept_runs = -1;
  {
    DescriptorHog hog(16);
    at_limit = ConnectBothWays(io, target_address);
    // A peer connects (with the one descriptor given back for it) while an
    // Accept is pending, and the listener has no descriptor to take the
    // connection with. libuv then closes the connection at once (so that
    // the listener does not spin on it) without reporting to the host: the
    // peer sees the connection end, the Accept stays pending and must not
    // complete with a socket it could not make.
    hog.FreeOne();
    const int peer = ConnectRaw(local.port());
    io.Run([&] {
      accept_rv = listener->Accept(&accepted, accept_callback.callback());
    });
    if (accept_rv == ERR_IO_PENDING && peer >= 0) {
      pollfd p = {peer, POLLIN, 0};
      refused_peer_poll = poll(&p, 1, 10000);
      char byte;
      refused_peer_read = recv(peer, &byte, 1, 0);
      refused_peer_errno = errno;
      accept_runs = accept_callback.run_count();
    }
    if (peer >= 0) close(peer);
  }
  EXPECT_EQ(ERR_INSUFFICIENT_RESOURCES, at_limit.first)
      << ErrorToShortString(at_limit.first);
  EXPECT_EQ(ERR_INSUFFICIENT_RESOURCES, at_limit.second)
      << ErrorToShortString(at_limit.second);
  if (accept_rv == ERR_IO_PENDING) {
    EXPECT_EQ(1, refused_peer_poll) << "the refused peer was not told";
    EXPECT_TRUE(refused_peer_read == 0 ||
                (refused_peer_read < 0 && refused_peer_errno == ECONNRESET))
        << refused_peer_read;
    EXPECT_EQ(0, accept_runs);
  } else {
    EXPECT_EQ(ERR_INSUFFICIENT_RESOURCES, accept_rv)
        << ErrorToShortString(accept_rv);
  }

  // Descriptors are free again: everything works as before.
  const auto [socket_rv, job_rv] = ConnectBothWays(io, target_address);
  EXPECT_EQ(OK, socket_rv) << ErrorToShortString(socket_rv);
  EXPECT_EQ(OK, job_rv) << ErrorToShortString(job_rv);
  const int peer = ConnectRaw(local.port());
  if (accept_rv == ERR_IO_PENDING) {
    EXPECT_EQ(OK, accept_callback.WaitForResult());
  } else {
    EXPECT_EQ(OK, AcceptOne(io, listener.get()));
  }
  close(peer);
  io.Run([&] {
    accepted.reset();
    listener.reset();
    target.reset();
  });
}

void IOThreadStartsAtTheLimit() {
  EXPECT_TRUE(StartIOThread());
  bool started_at_limit = true;
  {
    DescriptorHog hog(16);
    started_at_limit = StartIOThread();
  }
  EXPECT_FALSE(started_at_limit)
      << "an IO thread without descriptors reported a good start";
  EXPECT_TRUE(StartIOThread());
}

TEST(DescriptorLimitTest, ConnectsAndAcceptsFailClearlyAndRecover) {
  EXPECT_TRUE(RunInChild(&ConnectsAndAcceptsAtTheLimit));
}

TEST(DescriptorLimitTest, IOThreadStartFailsClearlyAndRecovers) {
  EXPECT_TRUE(RunInChild(&IOThreadStartsAtTheLimit));
}

}  // namespace
}  // namespace lumo
