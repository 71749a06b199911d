// What a SOCKS5 proxy costs: connection set-up through a real microsocks on
// loopback against a direct connection to the same echo server, and echo
// throughput through the tunnel against the direct connection, at 1 KiB and
// 64 KiB packets. Everything on the benchmark thread's own IO loop; the echo
// server and microsocks run beside it. Run with
//   --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
// and compare the medians of each Direct / Socks5 pair.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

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

// The peers, started once for the whole run and stopped at exit.
struct Peers {
  lumo::testing::ScopedTaskThread io{lumo::EventPumpType::kIO};
  LoopbackEchoServer echo;
  std::unique_ptr<SocksTestServer> socks;
  std::unique_ptr<SocksTestServer> socks_auth;
  std::string error;

  Peers() {
    lumo::SetLoggerLevel(5);
    if (!echo.Start()) {
      error = "echo server did not start";
      return;
    }
    socks = lumo::testing::StartMicrosocks("", "", &error);
    if (socks) socks_auth = lumo::testing::StartMicrosocks("bench", "pw", &error);
  }
  bool ok() const { return socks && socks_auth; }
};

Peers& GetPeers() {
  static Peers* peers = new Peers();
  return *peers;
}

enum class Route { kDirect, kSocks5, kSocks5UserPass };

lumo::ProxyServer ProxyFor(Route route) {
  Peers& peers = GetPeers();
  switch (route) {
    case Route::kDirect:
      return lumo::ProxyServer::Direct();
    case Route::kSocks5:
      return lumo::ProxyServer(lumo::ProxyServer::SCHEME_SOCKS,
                               lumo::HostPortPair("127.0.0.1", peers.socks->port()),
                               lumo::ProxyAuth());
    case Route::kSocks5UserPass:
      return lumo::ProxyServer(
          lumo::ProxyServer::SCHEME_SOCKS,
          lumo::HostPortPair("127.0.0.1", peers.socks_auth->port()),
          lumo::ProxyAuth{"bench", "pw"});
  }
  return lumo::ProxyServer::Direct();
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
      auto buf = write_offset_ == 0
                     ? write_buf_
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
  Peers& peers = GetPeers();
  if (!peers.ok()) {
    state.SkipWithError(peers.error.c_str());
    return;
  }
  Connector connector;
  for (auto _ : state) {
    std::unique_ptr<lumo::StreamSocket> socket = connector.Connect(route);
    if (!socket) {
      state.SkipWithError("connect failed");
      return;
    }
  }
}

void BM_Echo(benchmark::State& state, Route route) {
  Peers& peers = GetPeers();
  if (!peers.ok()) {
    state.SkipWithError(peers.error.c_str());
    return;
  }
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
BENCHMARK_CAPTURE(BM_Echo, Direct, Route::kDirect)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Echo, Socks5, Route::kSocks5)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
