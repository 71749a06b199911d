// What a SOCKS5 proxy costs: connection set-up through real SOCKS5 servers
// on loopback (microsocks, and danted where it can run) against a direct
// connection to the same echo server, and echo throughput through the tunnel
// against the direct connection, at 1 KiB and 64 KiB packets. Endpoint is a
// SOCKS5 peer that answers the handshake itself and then echoes: it shows
// what the SOCKS5 client socket adds to a stream, apart from what a real
// proxy's relaying costs. Everything runs on the benchmark thread's own IO
// loop; the echo servers run in a child process and the proxies beside it.
// Run with
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// and compare the medians of each Direct / proxied pair. Set-up reports
// p50_us too: a client that closes first leaves TIME_WAIT entries that the
// loopback reuses, and now and then a SYN meets one and waits a second for
// its retransmission, which swamps the mean.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "lumo/base/logging.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/proxy_server.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/testing/socks_test_servers.h"
#include "lumo/net/testing/test_server_process.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/testing/task_test_util.h"

namespace {

using lumo::testing::LoopbackEchoServer;
using lumo::testing::SocksTestServer;

// Bytes echoed per throughput iteration, and the most kept in flight (so the
// figures measure the path, not how much the kernel can buffer).
constexpr int64_t kBytesPerIteration = 4 * 1024 * 1024;
constexpr int64_t kWindowBytes = 256 * 1024;

// An echo server in a child process of its own, as a real server would be:
// its threads never compete with the benchmark's for the process's locks.
// Killed at exit, or when the benchmark dies.
class EchoProcess {
 public:
  explicit EchoProcess(bool answer_socks5) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ < 0) return;
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(fds[0]);
      LoopbackEchoServer echo(answer_socks5);
      const uint16_t port = echo.Start() ? echo.port() : 0;
      if (::write(fds[1], &port, sizeof(port)) != sizeof(port)) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof(port_)) != sizeof(port_)) port_ = 0;
    ::close(fds[0]);
  }
  EchoProcess(const EchoProcess&) = delete;
  EchoProcess& operator=(const EchoProcess&) = delete;
  ~EchoProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // 0 when it did not start.
  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The peers, started once for the whole run and stopped at exit. The
// children are forked before the IO loop exists.
struct Peers {
  EchoProcess echo{false};
  EchoProcess endpoint{true};
  lumo::testing::ScopedTaskThread io{lumo::EventPumpType::kIO};
  std::unique_ptr<SocksTestServer> socks;
  std::unique_ptr<SocksTestServer> socks_auth;
  std::unique_ptr<SocksTestServer> dante;
  std::string error;

  Peers() {
    lumo::SetLoggerLevel(5);
    if (echo.port() == 0 || endpoint.port() == 0) {
      error = "echo server did not start";
      return;
    }
    socks = lumo::testing::StartMicrosocks("", "", &error);
    if (socks)
      socks_auth = lumo::testing::StartMicrosocks("bench", "pw", &error);
    std::string why;
    if (lumo::testing::DanteAvailable(&why)) {
      dante = lumo::testing::StartDante("bench", "pw", &why);
    }
  }
  bool ok() const { return socks && socks_auth; }
};

Peers& GetPeers() {
  // Destroyed at exit, which stops the servers.
  static Peers peers;
  return peers;
}

enum class Route { kDirect, kSocks5, kSocks5UserPass, kDante, kEndpoint };

lumo::ProxyServer Socks5At(uint16_t port, const lumo::ProxyAuth& auth) {
  return lumo::ProxyServer(lumo::ProxyServer::SCHEME_SOCKS,
                           lumo::HostPortPair("127.0.0.1", port), auth);
}

lumo::ProxyServer ProxyFor(Route route) {
  Peers& peers = GetPeers();
  const lumo::ProxyAuth user_pass{"bench", "pw"};
  switch (route) {
    case Route::kDirect:
      return lumo::ProxyServer::Direct();
    case Route::kSocks5:
      return Socks5At(peers.socks->port(), lumo::ProxyAuth());
    case Route::kSocks5UserPass:
      return Socks5At(peers.socks_auth->port(), user_pass);
    case Route::kDante:
      return Socks5At(peers.dante->port(), user_pass);
    case Route::kEndpoint:
      return Socks5At(peers.endpoint.port(), lumo::ProxyAuth());
  }
  return lumo::ProxyServer::Direct();
}

// Whether `route`'s peers run; skips the benchmark when not.
bool PeersUp(benchmark::State& state, Route route) {
  Peers& peers = GetPeers();
  if (!peers.ok()) {
    state.SkipWithError(peers.error.c_str());
    return false;
  }
  if (route == Route::kDante && !peers.dante) {
    state.SkipWithError("danted is not available (needs root)");
    return false;
  }
  return true;
}

// Runs one connect job to the echo server on the current loop.
class Connector : public lumo::ConnectJob::Delegate {
 public:
  // The connected socket, or null.
  std::unique_ptr<lumo::StreamSocket> Connect(Route route) {
    result_ = lumo::ERR_IO_PENDING;
    job_ = lumo::ConnectJob::CreateConnectJob(
        lumo::HostPortPair("127.0.0.1", GetPeers().echo.port()),
        ProxyFor(route), this);
    if (job_->Connect() == lumo::ERR_IO_PENDING &&
        result_ == lumo::ERR_IO_PENDING) {
      lumo::RunLoop loop;
      quit_ = loop.QuitClosure();
      loop.Run();
      quit_ = nullptr;
    }
    std::unique_ptr<lumo::StreamSocket> socket;
    if (result_ == lumo::OK) socket = job_->PassSocket();
    job_.reset();
    return socket;
  }

  void OnConnectJobComplete(int result, lumo::ConnectJob*) override {
    result_ = result;
    if (quit_) quit_();
  }

 private:
  std::unique_ptr<lumo::ConnectJob> job_;
  int result_ = lumo::ERR_IO_PENDING;
  std::function<void()> quit_;
};

// Streams `total` bytes in packets of `packet_len` through `socket` to the
// echo server and reads them all back, with up to kWindowBytes in flight.
class EchoPump {
 public:
  EchoPump(lumo::StreamSocket* socket, int packet_len)
      : socket_(socket),
        packet_len_(packet_len),
        write_buf_(std::make_shared<lumo::IOBuffer>(packet_len)),
        read_buf_(std::make_shared<lumo::IOBuffer>(256 * 1024)) {
    std::fill(write_buf_->data(), write_buf_->data() + packet_len, 'x');
  }

  // OK once every byte is back, or the first failure.
  int Run(int64_t total) {
    total_ = total;
    sent_ = received_ = 0;
    result_ = lumo::ERR_IO_PENDING;
    lumo::RunLoop loop;
    quit_ = loop.QuitClosure();
    PumpWrites();
    ReadNext();
    if (result_ == lumo::ERR_IO_PENDING) loop.Run();
    quit_ = nullptr;
    return result_;
  }

 private:
  void PumpWrites() {
    while (!write_pending_ && sent_ < total_ &&
           sent_ - received_ < kWindowBytes) {
      const int len = static_cast<int>(
          std::min<int64_t>(packet_len_ - write_offset_, total_ - sent_));
      auto buf = write_offset_ == 0 ? write_buf_
                                    : std::make_shared<lumo::WrappedIOBuffer>(
                                          write_buf_->data() + write_offset_);
      const int rv =
          socket_->Write(buf, len, [this](int r) { OnWritten(r, true); });
      if (rv == lumo::ERR_IO_PENDING) {
        write_pending_ = true;
        return;
      }
      if (!OnWritten(rv, false)) return;
    }
  }

  bool OnWritten(int rv, bool async) {
    if (async) write_pending_ = false;
    if (rv < 0) return Finish(rv);
    sent_ += rv;
    write_offset_ = (write_offset_ + rv) % packet_len_;
    if (async) PumpWrites();
    return true;
  }

  void ReadNext() {
    while (result_ == lumo::ERR_IO_PENDING) {
      const int rv = socket_->Read(read_buf_, 256 * 1024,
                                   [this](int r) { OnRead(r, true); });
      if (rv == lumo::ERR_IO_PENDING) return;
      if (!OnRead(rv, false)) return;
    }
  }

  bool OnRead(int rv, bool async) {
    if (rv <= 0) return Finish(rv == 0 ? lumo::ERR_CONNECTION_CLOSED : rv);
    received_ += rv;
    if (received_ >= total_) return Finish(lumo::OK);
    PumpWrites();
    if (async) ReadNext();
    return true;
  }

  bool Finish(int result) {
    if (result_ == lumo::ERR_IO_PENDING) {
      result_ = result;
      if (quit_) quit_();
    }
    return false;
  }

  lumo::StreamSocket* socket_;
  const int packet_len_;
  std::shared_ptr<lumo::IOBuffer> write_buf_;
  std::shared_ptr<lumo::IOBuffer> read_buf_;
  int64_t total_ = 0;
  int64_t sent_ = 0;
  int64_t received_ = 0;
  int write_offset_ = 0;
  bool write_pending_ = false;
  int result_ = lumo::ERR_IO_PENDING;
  std::function<void()> quit_;
};

void BM_ConnectSetup(benchmark::State& state, Route route) {
  if (!PeersUp(state, route)) return;
  Connector connector;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<lumo::StreamSocket> socket = connector.Connect(route);
    micros.push_back(std::chrono::duration<double, std::micro>(
                         std::chrono::steady_clock::now() - start)
                         .count());
    if (!socket) {
      state.SkipWithError("connect failed");
      return;
    }
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
}

void BM_Echo(benchmark::State& state, Route route) {
  if (!PeersUp(state, route)) return;
  Connector connector;
  std::unique_ptr<lumo::StreamSocket> socket = connector.Connect(route);
  if (!socket) {
    state.SkipWithError("connect failed");
    return;
  }
  EchoPump pump(socket.get(), static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (pump.Run(kBytesPerIteration) != lumo::OK) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
}

BENCHMARK_CAPTURE(BM_ConnectSetup, Direct, Route::kDirect)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConnectSetup, Socks5, Route::kSocks5)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConnectSetup, Socks5UserPass, Route::kSocks5UserPass)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_ConnectSetup, DanteUserPass, Route::kDante)->UseRealTime();
BENCHMARK_CAPTURE(BM_ConnectSetup, Endpoint, Route::kEndpoint)->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, Direct, Route::kDirect)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, Socks5, Route::kSocks5)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, Dante, Route::kDante)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, Endpoint, Route::kEndpoint)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
