// Stopping an IO thread in the middle of work: open client and server
// sockets with reads pending, packet writes that the peer is not reading,
// connect jobs that are still connecting, running timers. Whether the host
// destroys its objects in a last task just before Stop() or leaves them to
// die with the thread's queue, no callback runs after the teardown began,
// every descriptor is closed and nothing leaks (the sanitizer build checks
// that with LeakSanitizer), round after round.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/types/span.h"
#include "gtest/gtest.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/packet_stream_socket.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/testing/big_endian_framing.h"
#include "lumo/net/testing/loopback_listener.h"
#include "lumo/net/testing/test_io_thread.h"
#include "lumo/task/event.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/task/thread_task_runner_handle.h"
#include "lumo/task/timer.h"

namespace lumo {
namespace {

using testing::BigEndianLength;
using testing::kBigEndianHeadLen;

int CountOpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

// Waits (briefly) for the descriptor count to come back to `want`: resolver
// threads may still be finishing a lookup of their own.
int WaitForDescriptorCount(int want) {
  int count = CountOpenDescriptors();
  for (int i = 0; i < 200 && count != want; ++i) {
    testing::SleepFor(absl::Milliseconds(10));
    count = CountOpenDescriptors();
  }
  return count;
}

// A listener whose accept queue is full, so that further connects to it
// stay unanswered (the kernel drops their SYNs): connects that are still
// under way when the thread stops.
class FullListener {
 public:
  FullListener() {
    listen_fd_ = testing::ListenOnLoopback(0, &port_);
    if (listen_fd_ < 0) return;
    const sockaddr_in addr = testing::LoopbackAddress(port_);
    // A backlog of 0 holds one connection; two more fill the SYN side.
    for (int i = 0; i < 3; ++i) {
      const int fd =
          ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
      fillers_.push_back(fd);
    }
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Counts every callback, and those that come after the teardown began.
struct Watch {
  std::atomic<bool> torn_down{false};
  std::atomic<int> callbacks{0};
  std::atomic<int> late_callbacks{0};
  std::atomic<int> packets{0};

  void Note() {
    ++callbacks;
    if (torn_down) ++late_callbacks;
  }
};

// Everything one round keeps busy on the IO thread. Created, driven and
// destroyed there.
class Load : public ConnectJob::Delegate {
 public:
  Load(Watch* watch, uint16_t unanswered_port)
      : watch_(watch), unanswered_port_(unanswered_port) {}
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load() override { watch_->torn_down = true; }

  // Starts it all; false when the set-up itself failed.
  bool Start() {
    listener_ = std::make_unique<TCPServerSocket>();
    if (listener_->Listen(IPEndPoint(IPAddress::IPv4Localhost(), 0), 16) != OK)
      return false;
    IPEndPoint local;
    listener_->GetLocalAddress(&local);
    AcceptNext();

    // Clients that connect through jobs (literal and named endpoints) to the
    // listener; once connected, they become packet sockets that write.
    for (int i = 0; i < kClients; ++i) {
      const std::string host = i % 2 ? "127.0.0.1" : "localhost";
      StartJob(HostPortPair(host, local.port()));
    }
    // Jobs that will still be connecting when the thread stops.
    for (int i = 0; i < 3; ++i) {
      StartJob(HostPortPair("127.0.0.1", unanswered_port_));
      unanswered_.push_back(jobs_.back().get());
    }
    // A plain client socket mid-connect too.
    raw_client_ = std::make_unique<TCPClientSocket>(std::vector<IPEndPoint>{
        IPEndPoint(IPAddress::IPv4Localhost(), unanswered_port_)});
    const int rv = raw_client_->Connect([this](int) {
      watch_->Note();
      raw_client_connecting_ = false;
    });
    if (rv != ERR_IO_PENDING) watch_->Note();
    raw_client_connecting_ = rv == ERR_IO_PENDING;

    repeating_.Start(FROM_HERE, absl::Milliseconds(1),
                     [this] { watch_->Note(); });
    for (auto& timer : one_shots_) {
      timer.Start(FROM_HERE, absl::Hours(1), [this] { watch_->Note(); });
    }
    return true;
  }

  int connected_clients() const { return static_cast<int>(clients_.size()); }
  int accepted() const { return static_cast<int>(servers_.size()); }
  // Connects to the unanswered port still under way.
  int still_connecting() const {
    return static_cast<int>(unanswered_.size()) + raw_client_connecting_;
  }

 private:
  static constexpr int kClients = 4;
  // Far more than the socket buffers hold, so writes stay in flight.
  static constexpr int kBigPacket = 4 * 1024 * 1024;

  void StartJob(const HostPortPair& endpoint) {
    jobs_.push_back(
        ConnectJob::CreateConnectJob(endpoint, ProxyServer::Direct(), this));
    ConnectJob* job = jobs_.back().get();
    const int rv = job->Connect();
    if (rv != ERR_IO_PENDING) OnConnectJobComplete(rv, job);
  }

  void OnConnectJobComplete(int result, ConnectJob* job) override {
    watch_->Note();
    std::erase(unanswered_, job);
    if (result != OK) return;
    auto client = std::make_unique<PacketStreamSocket>();
    client->AdoptConnectedStreamSocket(job->PassSocket());
    client->SetPacketInfo(kBigEndianHeadLen, &BigEndianLength, 1024);
    client->SetOnCloseCallback([this](PacketStreamSocket*) { watch_->Note(); });
    client->SetOnReceivePacketCallback(
        [this](PacketStreamSocket*, absl::Span<const unsigned char>) {
          watch_->Note();
        });
    PacketStreamSocket* raw = client.get();
    clients_.push_back(std::move(client));
    WritePacket(raw);
  }

  // Writes packets until one stays in flight.
  void WritePacket(PacketStreamSocket* socket) {
    for (;;) {
      auto buf = std::make_shared<IOBufferWithSize>(kBigPacket);
      std::fill(buf->data(), buf->data() + kBigPacket, 'x');
      buf->data()[0] = static_cast<char>(kBigPacket >> 24);
      buf->data()[1] = static_cast<char>(kBigPacket >> 16);
      buf->data()[2] = static_cast<char>(kBigPacket >> 8);
      buf->data()[3] = static_cast<char>(kBigPacket);
      const int rv = socket->Write(buf, kBigPacket, [this, socket](int result) {
        watch_->Note();
        if (result > 0) WritePacket(socket);
      });
      if (rv != kBigPacket) return;
    }
  }

  void AcceptNext() {
    for (;;) {
      const int rv = listener_->Accept(&accepted_, [this](int result) {
        watch_->Note();
        OnAccepted(result);
        if (result == OK) AcceptNext();
      });
      if (rv == ERR_IO_PENDING) return;
      OnAccepted(rv);
      if (rv != OK) return;
    }
  }

  // Every other accepted socket reads packets (slowly, 4 MiB at a time
  // arriving in pieces); the others never read, so their peers' writes stall.
  void OnAccepted(int result) {
    if (result != OK) return;
    auto server = std::make_unique<PacketStreamSocket>();
    server->AdoptConnectedStreamSocket(std::move(accepted_));
    server->SetPacketInfo(kBigEndianHeadLen, &BigEndianLength, 1024);
    server->SetOnCloseCallback([this](PacketStreamSocket*) { watch_->Note(); });
    if (servers_.size() % 2 == 0) {
      server->SetOnReceivePacketCallback(
          [this](PacketStreamSocket*, absl::Span<const unsigned char>) {
            watch_->Note();
            ++watch_->packets;
          });
    }
    servers_.push_back(std::move(server));
  }

  Watch* watch_;
  const uint16_t unanswered_port_;
  std::unique_ptr<TCPServerSocket> listener_;
  std::unique_ptr<StreamSocket> accepted_;
  std::vector<std::unique_ptr<ConnectJob>> jobs_;
  std::vector<ConnectJob*> unanswered_;
  std::unique_ptr<TCPClientSocket> raw_client_;
  bool raw_client_connecting_ = false;
  std::vector<std::unique_ptr<PacketStreamSocket>> clients_;
  std::vector<std::unique_ptr<PacketStreamSocket>> servers_;
  RepeatingTimer repeating_;
  OneShotTimer one_shots_[3];
};

enum class Teardown {
  // The host's last task destroys everything, then Stop() follows at once.
  kLastTask,
  // Everything is owned by a task that never runs: it dies with the queue
  // when the thread stops.
  kWithTheQueue,
};

// One round: starts the load, lets it run until clients are connected and
// writing, then stops the thread the chosen way.
void RunRound(Teardown teardown, uint16_t unanswered_port, int round) {
  Watch watch;
  Load* load = nullptr;
  {
    RunLoopThread thread("teardown-io", EventPumpType::kIO);
    ASSERT_TRUE(thread.Start());
    Event started(Event::ResetPolicy::kManual);
    bool ok = false;
    thread.GetTaskRunner()->PostTask(FROM_HERE, [&] {
      load = new Load(&watch, unanswered_port);
      ok = load->Start();
      started.Signal();
    });
    ASSERT_TRUE(started.WaitWithTimeout(testing::kTestTimeout));
    ASSERT_TRUE(ok);

    // Let the load get going: connections made, accepted, writes stalled.
    // Rounds vary how long, so the stop meets the work at different points.
    Event going(Event::ResetPolicy::kManual);
    std::function<void()> poll;
    int polls = 0;
    int still_connecting = 0, clients = 0, accepted = 0;
    poll = [&] {
      if ((load->connected_clients() >= 4 && load->accepted() >= 4) ||
          ++polls > 2000) {
        still_connecting = load->still_connecting();
        clients = load->connected_clients();
        accepted = load->accepted();
        going.Signal();
        return;
      }
      ThreadTaskRunnerHandle::Get()->PostDelayedTask(
          FROM_HERE, [&] { poll(); }, absl::Milliseconds(1));
    };
    if (round % 4 != 3) {
      thread.GetTaskRunner()->PostTask(FROM_HERE, [&] { poll(); });
      ASSERT_TRUE(going.WaitWithTimeout(testing::kTestTimeout));
      EXPECT_EQ(4, clients);
      EXPECT_EQ(4, accepted);
      EXPECT_EQ(4, still_connecting) << "the unanswered connects ended";
    }  // else stop while the connects are still starting

    if (teardown == Teardown::kLastTask) {
      thread.GetTaskRunner()->PostTask(FROM_HERE, [&] {
        delete load;
        load = nullptr;
      });
    } else {
      // Handed, on the IO thread, to a task that is due long after the
      // stop.
      thread.GetTaskRunner()->PostTask(FROM_HERE, [&] {
        ThreadTaskRunnerHandle::Get()->PostDelayedTask(
            FROM_HERE, [owned = std::unique_ptr<Load>(load)] {},
            absl::Hours(1));
      });
    }
    thread.Stop();
    EXPECT_TRUE(watch.torn_down) << "the load outlived its thread";
  }
  const int callbacks = watch.callbacks;
  testing::SleepFor(absl::Milliseconds(round % 10 == 0 ? 50 : 0));
  EXPECT_EQ(0, watch.late_callbacks) << "round " << round;
  EXPECT_EQ(callbacks, watch.callbacks) << "a callback after the stop";
}

TEST(IOThreadTeardownTest, StopUnderLoadLeavesNothingBehind) {
  FullListener unanswered;
  ASSERT_NE(0, unanswered.port());
  // A first round opens what stays open for the process's life (resolver
  // threads, the logger); descriptors are counted from there on.
  RunRound(Teardown::kLastTask, unanswered.port(), 0);
  ASSERT_FALSE(HasFatalFailure());
  const int baseline = WaitForDescriptorCount(CountOpenDescriptors());
  for (int round = 1; round <= 100; ++round) {
    RunRound(round % 2 ? Teardown::kWithTheQueue : Teardown::kLastTask,
             unanswered.port(), round);
    ASSERT_FALSE(HasFatalFailure()) << "round " << round;
    ASSERT_EQ(baseline, WaitForDescriptorCount(baseline))
        << "descriptors left open after round " << round;
  }
}

}  // namespace
}  // namespace lumo
