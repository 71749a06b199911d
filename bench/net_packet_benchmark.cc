// Packet echo throughput over loopback: a client keeps a window of packets
// in flight to an echo server on another thread and counts the echoes. Four
// implementations in one binary, so the ratios come from one process:
//   Lumo        PacketStreamSocket on both ends, two kIO RunLoopThreads;
//   RawExact    plain libuv, reads ask for exactly the missing head bytes,
//               then exactly the rest of the packet (the same read pattern
//               as PacketStreamSocket);
//   RawExactOneWriteAtATime
//               the same, but each end has only one write in flight and
//               queues the rest, as PacketStreamSocket's callers must;
//   RawBuffered plain libuv, reads take whatever is there into a 64 KiB
//               chunk and packets are cut out of it (a read-ahead design).
//   LumoConnectJob
//               PacketStreamSocket again, but the client's socket comes
//               from a TransportConnectJob, the way hosts get theirs, with
//               the job's TCP_NODELAY on (second argument 1) or switched
//               off (0, Nagle's algorithm as before the jobs set it).
// Every packet is 4 bytes of big-endian total length plus a body; the
// first argument is the packet length.

#include <uv.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "lumo/base/source_location.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/packet_stream_socket.h"
#include "lumo/net/tcp_client_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/net/transport_connect_job.h"
#include "lumo/task/run_loop_thread.h"

namespace {

constexpr unsigned int kHeadLen = 4;
// Bytes sent but not yet echoed: enough to keep both ends busy, so the
// figures measure throughput rather than the latency of thread wake-ups.
constexpr int kWindowBytes = 512 * 1024;
// Bytes echoed per benchmark iteration.
constexpr int64_t kBytesPerIteration = 8 * 1024 * 1024;

int PacketsPerIteration(int packet_len) {
  return static_cast<int>(kBytesPerIteration / packet_len);
}

uint32_t ReadBigEndian32(const unsigned char* p) {
  return (static_cast<uint32_t>(p[0]) << 24) |
         (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void FillPacket(char* data, int len) {
  auto* p = reinterpret_cast<unsigned char*>(data);
  p[0] = static_cast<unsigned char>(len >> 24);
  p[1] = static_cast<unsigned char>(len >> 16);
  p[2] = static_cast<unsigned char>(len >> 8);
  p[3] = static_cast<unsigned char>(len);
  for (int i = kHeadLen; i < len; ++i) p[i] = static_cast<unsigned char>(i);
}

// Tells the benchmark thread that a batch is done.
class BatchLatch {
 public:
  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    cv_.notify_all();
  }
  void WaitFor(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return done_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
};

// The client side's bookkeeping, shared by all three implementations: sends
// until `count` packets are out, keeping kWindowBytes in flight, and reports
// when all have come back.
class Window {
 public:
  void Start(int count, int packet_len, std::function<void()> send,
             std::function<void()> done) {
    const int window = std::max(1, kWindowBytes / packet_len);
    to_send_ = count;
    to_receive_ = count;
    send_ = std::move(send);
    done_ = std::move(done);
    for (int i = 0; i < window && to_send_ > 0; ++i) SendOne();
  }
  // One echo arrived.
  void Received() {
    if (--to_receive_ == 0) {
      done_();
      return;
    }
    if (to_send_ > 0) SendOne();
  }

 private:
  void SendOne() {
    --to_send_;
    send_();
  }

  int to_send_ = 0;
  int to_receive_ = 0;
  std::function<void()> send_;
  std::function<void()> done_;
};

// --- lumo -------------------------------------------------------------------

bool PacketLength(absl::Span<const unsigned char> head, unsigned int& len) {
  if (head.size() < kHeadLen) return false;
  len = ReadBigEndian32(head.data());
  return true;
}

// One write in flight per packet socket; the rest wait here.
class LumoSender {
 public:
  explicit LumoSender(lumo::PacketStreamSocket* socket) : socket_(socket) {}
  void Send(std::shared_ptr<lumo::IOBuffer> buf, int len) {
    queue_.emplace_back(std::move(buf), len);
    if (!writing_) SendNext();
  }

 private:
  void SendNext() {
    while (!queue_.empty()) {
      auto [buf, len] = std::move(queue_.front());
      queue_.pop_front();
      int rv = socket_->Write(std::move(buf), len, [this](int) {
        writing_ = false;
        SendNext();
      });
      if (rv == lumo::ERR_IO_PENDING) {
        writing_ = true;
        return;
      }
    }
  }

  lumo::PacketStreamSocket* socket_;
  std::deque<std::pair<std::shared_ptr<lumo::IOBuffer>, int>> queue_;
  bool writing_ = false;
};

void SetNoDelay(lumo::StreamSocket* socket) {
  if (auto* transport = dynamic_cast<lumo::TransportClientSocket*>(socket)) {
    transport->SetNoDelay(true);
  }
}

struct LumoEchoServer {
  lumo::TCPServerSocket listener;
  std::unique_ptr<lumo::StreamSocket> accepted;
  lumo::PacketStreamSocket socket;
  LumoSender sender{&socket};

  void OnAccepted() {
    SetNoDelay(accepted.get());
    socket.AdoptConnectedStreamSocket(std::move(accepted));
    socket.SetPacketInfo(kHeadLen, PacketLength, 128 * 1024);
    socket.SetOnReceivePacketCallback(
        [this](lumo::PacketStreamSocket*, absl::Span<const unsigned char> p) {
          auto copy = std::make_shared<lumo::IOBuffer>(p.size());
          std::memcpy(copy->data(), p.data(), p.size());
          sender.Send(std::move(copy), static_cast<int>(p.size()));
        });
  }
};

struct LumoEchoClient : lumo::ConnectJob::Delegate {
  std::unique_ptr<lumo::StreamSocket> transport;
  std::unique_ptr<lumo::ConnectJob> job;
  std::function<void()> on_connected;
  lumo::PacketStreamSocket socket;
  LumoSender sender{&socket};
  Window window;
  std::shared_ptr<lumo::IOBuffer> packet;
  int packet_len = 0;

  void OnConnectJobComplete(int result, lumo::ConnectJob* done) override {
    transport = done->PassSocket();
    on_connected();
  }
};

// How the client's socket is made.
enum class LumoClient {
  kTCPClientSocket,    // made directly, TCP_NODELAY set by hand
  kConnectJobNoDelay,  // from a TransportConnectJob, TCP_NODELAY on
  kConnectJobNagle,    // from a TransportConnectJob, switched off
};

void RunLumo(benchmark::State& state, LumoClient how) {
  const int packet_len = static_cast<int>(state.range(0));
  lumo::RunLoopThread server_thread("bench-server", lumo::EventPumpType::kIO);
  lumo::RunLoopThread client_thread("bench-client", lumo::EventPumpType::kIO);
  server_thread.Start();
  client_thread.Start();
  auto server_runner = server_thread.GetTaskRunner();
  auto client_runner = client_thread.GetTaskRunner();

  BatchLatch latch;
  std::unique_ptr<LumoEchoServer> server;
  std::unique_ptr<LumoEchoClient> client;
  lumo::IPEndPoint server_address;
  server_runner->PostTask(LUMO_FROM_HERE, [&] {
    server = std::make_unique<LumoEchoServer>();
    server->listener.Listen(
        lumo::IPEndPoint(lumo::IPAddress::IPv4Localhost(), 0), 4);
    server->listener.GetLocalAddress(&server_address);
    int rv = server->listener.Accept(&server->accepted, [&](int result) {
      server->OnAccepted();
      latch.Done();
    });
    if (rv == lumo::OK) {
      server->OnAccepted();
      latch.Done();
    }
    latch.Done();
  });
  latch.WaitFor(1);
  client_runner->PostTask(LUMO_FROM_HERE, [&] {
    client = std::make_unique<LumoEchoClient>();
    client->packet_len = packet_len;
    client->packet = std::make_shared<lumo::IOBuffer>(packet_len);
    FillPacket(client->packet->data(), packet_len);
    client->on_connected = [&] {
      client->socket.AdoptConnectedStreamSocket(std::move(client->transport));
      client->socket.SetPacketInfo(kHeadLen, PacketLength, 128 * 1024);
      client->socket.SetOnReceivePacketCallback(
          [&](lumo::PacketStreamSocket*, absl::Span<const unsigned char>) {
            client->window.Received();
          });
      latch.Done();
    };
    if (how == LumoClient::kTCPClientSocket) {
      client->transport = std::make_unique<lumo::TCPClientSocket>(
          std::vector<lumo::IPEndPoint>{server_address});
      client->transport->Connect([&](int result) {
        SetNoDelay(client->transport.get());
        client->on_connected();
      });
      return;
    }
    client->job = lumo::TransportConnectJob::CreateTransportConnectJob(
        lumo::HostPortPair::FromIPEndPoint(server_address), client.get());
    client->job->set_no_delay(how == LumoClient::kConnectJobNoDelay);
    client->job->Connect();
  });
  // Connected and accepted.
  latch.WaitFor(3);

  int batches = 3;
  const int packets = PacketsPerIteration(packet_len);
  for (auto _ : state) {
    client_runner->PostTask(LUMO_FROM_HERE, [&] {
      client->window.Start(
          packets, packet_len,
          [&] { client->sender.Send(client->packet, client->packet_len); },
          [&] { latch.Done(); });
    });
    latch.WaitFor(++batches);
  }
  state.SetBytesProcessed(state.iterations() * packets * packet_len);

  client_runner->PostTask(LUMO_FROM_HERE, [&] { client.reset(); });
  server_runner->PostTask(LUMO_FROM_HERE, [&] { server.reset(); });
  client_thread.Stop();
  server_thread.Stop();
}

// --- raw libuv --------------------------------------------------------------

enum class ReadPattern { kExact, kBuffered };

constexpr size_t kChunk = 64 * 1024;

// One connection's receive side: cuts packets out of the stream with either
// read pattern and hands each one to `on_packet`.
struct RawConnection {
  uv_tcp_t tcp;
  ReadPattern pattern;
  std::vector<char> buf;  // the current packet (exact) or unparsed bytes
  size_t have = 0;
  uint32_t total = 0;  // exact: 0 until the head is complete
  std::function<void(const char*, size_t)> on_packet;

  static void OnAlloc(uv_handle_t* handle, size_t, uv_buf_t* out) {
    auto* c = static_cast<RawConnection*>(handle->data);
    if (c->pattern == ReadPattern::kExact) {
      size_t want =
          c->have < kHeadLen ? kHeadLen - c->have : c->total - c->have;
      *out = uv_buf_init(c->buf.data() + c->have, static_cast<unsigned>(want));
    } else {
      if (c->buf.size() < c->have + kChunk) c->buf.resize(c->have + kChunk);
      *out = uv_buf_init(c->buf.data() + c->have, kChunk);
    }
  }

  static void OnRead(uv_stream_t* stream, ssize_t n, const uv_buf_t*) {
    auto* c = static_cast<RawConnection*>(stream->data);
    if (n <= 0) {
      if (n < 0) uv_read_stop(stream);
      return;
    }
    c->have += static_cast<size_t>(n);
    if (c->pattern == ReadPattern::kExact) {
      if (c->have == kHeadLen) {
        c->total = ReadBigEndian32(
            reinterpret_cast<const unsigned char*>(c->buf.data()));
        if (c->buf.size() < c->total) c->buf.resize(c->total);
      }
      if (c->have > kHeadLen && c->have == c->total) {
        size_t len = c->total;
        c->have = 0;
        c->total = 0;
        c->on_packet(c->buf.data(), len);
      }
      return;
    }
    size_t offset = 0;
    while (c->have - offset >= kHeadLen) {
      uint32_t total = ReadBigEndian32(
          reinterpret_cast<const unsigned char*>(c->buf.data() + offset));
      if (c->have - offset < total) break;
      c->on_packet(c->buf.data() + offset, total);
      offset += total;
    }
    if (offset > 0) {
      std::memmove(c->buf.data(), c->buf.data() + offset, c->have - offset);
      c->have -= offset;
    }
  }

  void StartReading() {
    tcp.data = this;
    uv_read_start(reinterpret_cast<uv_stream_t*>(&tcp), OnAlloc, OnRead);
  }
};

struct RawWriter;

struct RawWrite {
  uv_write_t req;
  uv_buf_t buf;
  RawWriter* writer;
  std::unique_ptr<char[]> owned;  // the echo's copy; null for shared data
};

// Sends packets on one connection, either handing each to libuv at once
// (libuv queues them) or, like PacketStreamSocket's callers must, one at a
// time with the rest queued here.
struct RawWriter {
  uv_tcp_t* tcp = nullptr;
  bool one_at_a_time = false;
  bool writing = false;
  std::deque<RawWrite*> queue;

  ~RawWriter() {
    for (RawWrite* w : queue) delete w;
  }

  // Writes `len` bytes; `copy` makes the request own a copy of them.
  void Send(const char* data, size_t len, bool copy) {
    auto* w = new RawWrite();
    w->writer = this;
    const char* bytes = data;
    if (copy) {
      w->owned.reset(new char[len]);
      std::memcpy(w->owned.get(), data, len);
      bytes = w->owned.get();
    }
    w->buf = uv_buf_init(const_cast<char*>(bytes), static_cast<unsigned>(len));
    if (one_at_a_time && writing) {
      queue.push_back(w);
      return;
    }
    Issue(w);
  }

  void Issue(RawWrite* w) {
    writing = true;
    uv_write(&w->req, reinterpret_cast<uv_stream_t*>(tcp), &w->buf, 1,
             OnWritten);
  }

  static void OnWritten(uv_write_t* req, int status) {
    auto* w = reinterpret_cast<RawWrite*>(req);
    RawWriter* writer = w->writer;
    delete w;
    if (status == UV_ECANCELED) return;
    writer->writing = false;
    if (!writer->queue.empty()) {
      RawWrite* next = writer->queue.front();
      writer->queue.pop_front();
      writer->Issue(next);
    }
  }
};

// A thread running one libuv loop, with an async handle that runs posted
// functions there.
class RawLoopThread {
 public:
  RawLoopThread() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &async_, [](uv_async_t* async) {
      auto* self = static_cast<RawLoopThread*>(async->data);
      std::deque<std::function<void()>> tasks;
      {
        std::lock_guard<std::mutex> lock(self->mutex_);
        tasks.swap(self->tasks_);
      }
      for (auto& task : tasks) task();
    });
    async_.data = this;
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
  }
  ~RawLoopThread() {
    Post([this] {
      uv_walk(
          &loop_,
          [](uv_handle_t* handle, void*) {
            if (!uv_is_closing(handle)) uv_close(handle, nullptr);
          },
          nullptr);
    });
    thread_.join();
    uv_loop_close(&loop_);
  }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    uv_async_send(&async_);
  }
  uv_loop_t* loop() { return &loop_; }

 private:
  uv_loop_t loop_;
  uv_async_t async_;
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  std::thread thread_;
};

void BM_Raw(benchmark::State& state, ReadPattern pattern, bool one_at_a_time) {
  const int packet_len = static_cast<int>(state.range(0));
  auto server_thread = std::make_unique<RawLoopThread>();
  auto client_thread = std::make_unique<RawLoopThread>();
  BatchLatch latch;

  uv_tcp_t listener;
  RawConnection server_conn;
  server_conn.pattern = pattern;
  server_conn.buf.resize(kHeadLen);
  RawWriter server_writer;
  server_writer.tcp = &server_conn.tcp;
  server_writer.one_at_a_time = one_at_a_time;
  server_conn.on_packet = [&](const char* data, size_t len) {
    server_writer.Send(data, len, /*copy=*/true);
  };
  int port = 0;
  server_thread->Post([&] {
    uv_tcp_init(server_thread->loop(), &listener);
    listener.data = &server_conn;
    sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", 0, &addr);
    uv_tcp_bind(&listener, reinterpret_cast<sockaddr*>(&addr), 0);
    uv_listen(reinterpret_cast<uv_stream_t*>(&listener), 4,
              [](uv_stream_t* server, int) {
                auto* conn = static_cast<RawConnection*>(server->data);
                uv_tcp_init(server->loop, &conn->tcp);
                uv_accept(server, reinterpret_cast<uv_stream_t*>(&conn->tcp));
                uv_tcp_nodelay(&conn->tcp, 1);
                conn->StartReading();
              });
    sockaddr_storage name;
    int name_len = sizeof(name);
    uv_tcp_getsockname(&listener, reinterpret_cast<sockaddr*>(&name),
                       &name_len);
    port = ntohs(reinterpret_cast<sockaddr_in*>(&name)->sin_port);
    latch.Done();
  });
  latch.WaitFor(1);

  RawConnection client_conn;
  client_conn.pattern = pattern;
  client_conn.buf.resize(kHeadLen);
  Window window;
  std::vector<char> packet(packet_len);
  FillPacket(packet.data(), packet_len);
  client_conn.on_packet = [&](const char*, size_t) { window.Received(); };
  RawWriter client_writer;
  client_writer.tcp = &client_conn.tcp;
  client_writer.one_at_a_time = one_at_a_time;
  uv_connect_t connect_req;
  client_thread->Post([&] {
    uv_tcp_init(client_thread->loop(), &client_conn.tcp);
    client_conn.tcp.data = &client_conn;
    sockaddr_in addr;
    uv_ip4_addr("127.0.0.1", port, &addr);
    connect_req.data = &latch;
    uv_tcp_connect(&connect_req, &client_conn.tcp,
                   reinterpret_cast<sockaddr*>(&addr),
                   [](uv_connect_t* req, int) {
                     auto* tcp = reinterpret_cast<uv_tcp_t*>(req->handle);
                     uv_tcp_nodelay(tcp, 1);
                     static_cast<RawConnection*>(tcp->data)->StartReading();
                     static_cast<BatchLatch*>(req->data)->Done();
                   });
  });
  latch.WaitFor(2);

  int batches = 2;
  const int packets = PacketsPerIteration(packet_len);
  for (auto _ : state) {
    client_thread->Post([&] {
      window.Start(
          packets, packet_len,
          [&] {
            client_writer.Send(packet.data(), packet.size(), /*copy=*/false);
          },
          [&] { latch.Done(); });
    });
    latch.WaitFor(++batches);
  }
  state.SetBytesProcessed(state.iterations() * packets * packet_len);
  client_thread.reset();
  server_thread.reset();
}

void BM_Lumo(benchmark::State& state) {
  RunLumo(state, LumoClient::kTCPClientSocket);
}
void BM_LumoConnectJob(benchmark::State& state) {
  RunLumo(state, state.range(1) != 0 ? LumoClient::kConnectJobNoDelay
                                     : LumoClient::kConnectJobNagle);
}

void BM_RawExact(benchmark::State& state) {
  BM_Raw(state, ReadPattern::kExact, false);
}
void BM_RawBuffered(benchmark::State& state) {
  BM_Raw(state, ReadPattern::kBuffered, false);
}
void BM_RawExactOneWriteAtATime(benchmark::State& state) {
  BM_Raw(state, ReadPattern::kExact, true);
}

BENCHMARK(BM_Lumo)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_LumoConnectJob)
    ->Args({1024, 1})
    ->Args({1024, 0})
    ->Args({64 * 1024, 1})
    ->Args({64 * 1024, 0})
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_RawExact)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_RawExactOneWriteAtATime)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_RawBuffered)
    ->Arg(1024)
    ->Arg(64 * 1024)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
