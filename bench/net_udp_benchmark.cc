// Datagrams over loopback between two sockets on one IO thread, two ways in
// one binary so the ratios come from one process:
//   Lumo   two UDPSocketLibuv, each with one receive and one send at a time
//          (the receive callback starts the next receive);
//   Raw    two plain libuv UDP handles on the same loop, receiving all the
//          time, with one send request each that is reused.
// Both run on the same kIO RunLoopThread's loop, so the figures compare the
// sockets, not the loops. Two workloads, each at 64 and 1,400 bytes:
//   PingPong  the client sends, the server echoes, the client sends the next
//             one when the echo is back (round trips per second);
//   OneWay    the client sends one datagram after another, each once the
//             previous send has completed, and the server counts them
//             (throughput).

#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>

#include "benchmark/benchmark.h"
#include "lumo/base/source_location.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/sockaddr_storage.h"
#include "lumo/net/udp_socket_libuv.h"
#include "lumo/task/current_thread.h"
#include "lumo/task/run_loop_thread.h"

namespace {

constexpr int kMaxDatagram = 2048;
constexpr int kRoundTripsPerIteration = 2000;
constexpr int kDatagramsPerIteration = 20000;
// A batch that takes longer lost a datagram (loopback may drop under
// pressure); the benchmark then stops with an error instead of hanging.
constexpr auto kBatchTimeout = std::chrono::seconds(20);

// Tells the benchmark thread that a batch is done.
class BatchLatch {
 public:
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    cv_.notify_all();
  }
  bool WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kBatchTimeout, [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
};

enum class Workload { kPingPong, kOneWay };

// What both implementations provide, all called on the IO thread.
class Pair {
 public:
  virtual ~Pair() = default;
  // Opens and binds both ends on 127.0.0.1; false on failure.
  virtual bool Open() = 0;
  // Runs one batch of `count` round trips or datagrams of `len` bytes and
  // calls `done` at the end.
  virtual void StartBatch(Workload workload, int count, int len,
                          std::function<void()> done) = 0;
};

// --- lumo -------------------------------------------------------------------

class LumoPair : public Pair {
 public:
  LumoPair()
      : server_recv_(std::make_shared<lumo::IOBufferWithSize>(kMaxDatagram)),
        server_send_(std::make_shared<lumo::IOBufferWithSize>(kMaxDatagram)),
        client_recv_(std::make_shared<lumo::IOBufferWithSize>(kMaxDatagram)),
        client_send_(std::make_shared<lumo::IOBufferWithSize>(kMaxDatagram)) {
    std::memset(client_send_->data(), 'p', kMaxDatagram);
  }

  bool Open() override {
    const lumo::IPEndPoint any(lumo::IPAddress::IPv4Localhost(), 0);
    for (lumo::UDPSocketLibuv* socket : {&server_, &client_}) {
      if (socket->Open(lumo::ADDRESS_FAMILY_IPV4) != lumo::OK) return false;
      if (socket->Bind(any) != lumo::OK) return false;
      socket->SetReceiveBufferSize(1 << 20);
    }
    if (server_.GetSockName(server_address_) != lumo::OK) return false;
    // The server always has a receive pending, as the raw one always
    // receives.
    ServerReceive();
    return true;
  }

  void StartBatch(Workload workload, int count, int len,
                  std::function<void()> done) override {
    workload_ = workload;
    remaining_ = count;
    to_send_ = count;
    len_ = len;
    done_ = std::move(done);
    if (workload_ == Workload::kPingPong) ClientReceive();
    ClientSend();
  }

 private:
  void ServerReceive() {
    server_.RecvFrom(server_recv_, kMaxDatagram, &server_sender_,
                     [this](int result) { OnServerReceived(result); });
  }

  void OnServerReceived(int result) {
    if (result < 0) return;
    if (workload_ == Workload::kOneWay) {
      ServerReceive();
      if (--remaining_ == 0) done_();
      return;
    }
    std::memcpy(server_send_->data(), server_recv_->data(), result);
    server_.SendTo(server_send_, result, server_sender_, [](int) {});
    ServerReceive();
  }

  void ClientReceive() {
    client_.Read(client_recv_, kMaxDatagram,
                 [this](int result) { OnClientReceived(result); });
  }

  void OnClientReceived(int result) {
    if (result < 0) return;
    if (--remaining_ == 0) return done_();
    ClientReceive();
    ClientSend();
  }

  void ClientSend() {
    --to_send_;
    client_.SendTo(client_send_, len_, server_address_,
                   [this](int result) { OnClientSent(result); });
  }

  void OnClientSent(int /*result*/) {
    if (workload_ == Workload::kOneWay && to_send_ > 0) ClientSend();
  }

  lumo::UDPSocketLibuv server_;
  lumo::UDPSocketLibuv client_;
  lumo::IPEndPoint server_address_;
  lumo::IPEndPoint server_sender_;
  std::shared_ptr<lumo::IOBufferWithSize> server_recv_;
  std::shared_ptr<lumo::IOBufferWithSize> server_send_;
  std::shared_ptr<lumo::IOBufferWithSize> client_recv_;
  std::shared_ptr<lumo::IOBufferWithSize> client_send_;
  Workload workload_ = Workload::kPingPong;
  int remaining_ = 0;
  int to_send_ = 0;
  int len_ = 0;
  std::function<void()> done_;
};

// --- raw libuv --------------------------------------------------------------

class RawPair;

// One end: a handle that receives all the time into `recv`, and one send
// request reused for every datagram (each end has one send at a time).
struct RawEnd {
  uv_udp_t handle;
  uv_udp_send_t req;
  uv_buf_t send_buf;
  char recv[kMaxDatagram];
  char send[kMaxDatagram];
  RawPair* pair = nullptr;
  bool is_server = false;
};

class RawPair : public Pair {
 public:
  RawPair() {
    server_->pair = this;
    server_->is_server = true;
    client_->pair = this;
    std::memset(client_->send, 'p', kMaxDatagram);
  }

  ~RawPair() override {
    // The handles' memory goes when libuv has closed them.
    for (RawEnd* end : {server_, client_}) {
      end->pair = nullptr;
      if (!end->handle.loop) {
        delete end;
        continue;
      }
      uv_close(reinterpret_cast<uv_handle_t*>(&end->handle),
               [](uv_handle_t* handle) {
                 delete static_cast<RawEnd*>(handle->data);
               });
    }
  }

  bool Open() override {
    uv_loop_t* loop = lumo::CurrentIOThread::Get().GetUVLoop();
    sockaddr_in any;
    uv_ip4_addr("127.0.0.1", 0, &any);
    for (RawEnd* end : {server_, client_}) {
      if (uv_udp_init(loop, &end->handle) != 0) return false;
      end->handle.data = end;
      if (uv_udp_bind(&end->handle, reinterpret_cast<sockaddr*>(&any), 0)) {
        return false;
      }
      int size = 1 << 20;
      uv_recv_buffer_size(reinterpret_cast<uv_handle_t*>(&end->handle), &size);
      if (uv_udp_recv_start(&end->handle, OnAlloc, OnRecv) != 0) return false;
    }
    int len = sizeof server_address_;
    return uv_udp_getsockname(&server_->handle,
                              reinterpret_cast<sockaddr*>(&server_address_),
                              &len) == 0;
  }

  void StartBatch(Workload workload, int count, int len,
                  std::function<void()> done) override {
    workload_ = workload;
    remaining_ = count;
    to_send_ = count;
    len_ = len;
    done_ = std::move(done);
    ClientSend();
  }

 private:
  static void OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* buf) {
    auto* end = static_cast<RawEnd*>(handle->data);
    *buf = uv_buf_init(end->recv, kMaxDatagram);
  }

  static void OnRecv(uv_udp_t* handle, ssize_t nread, const uv_buf_t*,
                     const sockaddr* addr, unsigned) {
    auto* end = static_cast<RawEnd*>(handle->data);
    if (!end->pair || nread < 0 || (nread == 0 && addr == nullptr)) return;
    if (end->is_server) {
      end->pair->OnServerReceived(end, static_cast<int>(nread), addr);
    } else {
      end->pair->OnClientReceived();
    }
  }

  static void OnSend(uv_udp_send_t* req, int) {
    auto* end = static_cast<RawEnd*>(req->data);
    if (end->pair && !end->is_server) end->pair->OnClientSent();
  }

  static void Send(RawEnd* end, const char* data, int len, const sockaddr* to) {
    if (data != end->send) std::memcpy(end->send, data, len);
    end->req.data = end;
    end->send_buf = uv_buf_init(end->send, static_cast<unsigned>(len));
    uv_udp_send(&end->req, &end->handle, &end->send_buf, 1, to, OnSend);
  }

  void OnServerReceived(RawEnd* end, int len, const sockaddr* from) {
    if (workload_ == Workload::kOneWay) {
      if (--remaining_ == 0) done_();
      return;
    }
    Send(end, end->recv, len, from);
  }

  void OnClientReceived() {
    if (--remaining_ == 0) return done_();
    ClientSend();
  }

  void ClientSend() {
    --to_send_;
    Send(client_, client_->send, len_,
         reinterpret_cast<const sockaddr*>(&server_address_));
  }

  void OnClientSent() {
    if (workload_ == Workload::kOneWay && to_send_ > 0) ClientSend();
  }

  RawEnd* server_ = new RawEnd();
  RawEnd* client_ = new RawEnd();
  sockaddr_storage server_address_;
  Workload workload_ = Workload::kPingPong;
  int remaining_ = 0;
  int to_send_ = 0;
  int len_ = 0;
  std::function<void()> done_;
};

// --- driver -----------------------------------------------------------------

template <typename PairType>
void Run(benchmark::State& state, Workload workload) {
  const int len = static_cast<int>(state.range(0));
  const int count = workload == Workload::kPingPong ? kRoundTripsPerIteration
                                                    : kDatagramsPerIteration;
  lumo::RunLoopThread io("bench-udp", lumo::EventPumpType::kIO);
  io.Start();
  auto runner = io.GetTaskRunner();

  BatchLatch latch;
  std::unique_ptr<Pair> pair;
  bool opened = false;
  runner->PostTask(LUMO_FROM_HERE, [&] {
    pair = std::make_unique<PairType>();
    opened = pair->Open();
    latch.Done();
  });
  latch.WaitFor(1);
  int batches = 1;
  if (!opened) state.SkipWithError("could not open the sockets");

  for (auto _ : state) {
    if (!opened) break;
    runner->PostTask(LUMO_FROM_HERE, [&] {
      pair->StartBatch(workload, count, len, [&] { latch.Done(); });
    });
    if (!latch.WaitFor(++batches)) {
      state.SkipWithError("a datagram was lost");
      break;
    }
  }
  const int64_t items = state.iterations() * count;
  state.SetItemsProcessed(items);
  if (workload == Workload::kPingPong) {
    state.counters["round_trips"] = benchmark::Counter(
        static_cast<double>(items), benchmark::Counter::kIsRate);
  } else {
    state.SetBytesProcessed(items * len);
  }

  runner->PostTask(LUMO_FROM_HERE, [&] { pair.reset(); });
  io.Stop();
}

void BM_LumoPingPong(benchmark::State& state) {
  Run<LumoPair>(state, Workload::kPingPong);
}
void BM_RawPingPong(benchmark::State& state) {
  Run<RawPair>(state, Workload::kPingPong);
}
void BM_LumoOneWay(benchmark::State& state) {
  Run<LumoPair>(state, Workload::kOneWay);
}
void BM_RawOneWay(benchmark::State& state) {
  Run<RawPair>(state, Workload::kOneWay);
}

}  // namespace

BENCHMARK(BM_LumoPingPong)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_RawPingPong)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_LumoOneWay)->Arg(64)->Arg(1400)->UseRealTime();
BENCHMARK(BM_RawOneWay)->Arg(64)->Arg(1400)->UseRealTime();

BENCHMARK_MAIN();
