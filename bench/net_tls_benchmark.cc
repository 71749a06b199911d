// TLS through lumo's TLSStreamSocket (on an IO loop, over a libuv TCP
// socket) against a plain OpenSSL client on a blocking socket, both talking
// to the same blocking OpenSSL echo server in this process: full
// handshakes per second, and a 64 KiB echo's throughput. One binary, so the
// ratios come from the same process and machine state.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/testing/tls_test_server.h"
#include "lumo/net/tls_stream_socket.h"
#include "lumo/net/transport_connect_job.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace {

// Size of one echo round. The plain client writes all of it before it reads any, so the echo has
// to fit in the socket buffers meanwhile; a much larger value could leave both blocking ends stuck
// in writes.
constexpr int kEchoBytes = 64 * 1024;

// Made on first use and never deleted, so nothing that refers to it can outlive it at exit. The
// server's leaf and the CA that both clients trust come from this one object, which is what lets
// verification succeed.
const lumo::testing::TestPki& Pki() {
  static const auto* pki =
      new lumo::testing::TestPki(lumo::testing::TestPki::Make());
  return *pki;
}

// Shared by all four benchmarks, so both sides of a ratio meet the same server with the same
// certificate.
lumo::testing::TlsTestServer& Server() {
  static auto* server = new lumo::testing::TlsTestServer(
      Pki().leaf, lumo::testing::TlsTestServer::Mode::kEcho);
  return *server;
}

// ---- plain OpenSSL on a blocking socket --------------------------------

SSL_CTX* PlainClientContext() {
  // Built once, so later handshakes don't pay for parsing the CA and filling the store.
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // The handshake fails unless the server's chain verifies, so the plain side's figures include
    // the cost of certificate checking.
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // The BIO reads the PEM text in place without copying it; the text lives in the static PKI and
    // so outlasts the BIO.
    BIO* bio = BIO_new_mem_buf(Pki().ca.cert_pem.data(),
                               static_cast<int>(Pki().ca.cert_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    // The store takes its own reference, which is why this function still has to free `ca`.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(c), ca);
    X509_free(ca);
    BIO_free(bio);
    return c;
  }();
  return ctx;
}

// There is no destructor: whoever calls Open() must call Close(), also after a failure, since
// Open() returns false with whatever it had already created still in the fields.
struct PlainConnection {
  int fd = -1;
  SSL* ssl = nullptr;

  bool Open(uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr;
    std::memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      return false;
    }
    // As libuv sets it for lumo's socket.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // No earlier session is set on the new SSL object, so each connection makes a full handshake
    // rather than resuming one.
    ssl = SSL_new(PlainClientContext());
    SSL_set_fd(ssl, fd);
    // This makes verification check the certificate's name; the next call only sends the name to
    // the server as SNI. Neither implies the other.
    SSL_set1_host(ssl, "tls.lumo.test");
    SSL_set_tlsext_host_name(ssl, "tls.lumo.test");
    return SSL_connect(ssl) == 1;
  }
  void Close() {
    if (ssl != nullptr) {
      // A single call sends close_notify without waiting for the peer's. SSL_free() does not close
      // a descriptor given through SSL_set_fd(), so the fd is closed separately below.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
    ssl = nullptr;
    fd = -1;
  }
};

void BM_PlainOpenSSLHandshake(benchmark::State& state) {
  // Fetched before the loop so that making the keys and starting the server are not timed.
  const uint16_t port = Server().port();
  for (auto _ : state) {
    PlainConnection connection;
    if (!connection.Open(port)) state.SkipWithError("handshake failed");
    connection.Close();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PlainOpenSSLEcho64K(benchmark::State& state) {
  PlainConnection connection;
  // After an error here the timed loop makes no iterations, so the unconnected SSL object is never
  // used.
  if (!connection.Open(Server().port())) state.SkipWithError("no connection");
  std::string out(kEchoBytes, 'x');
  std::string in(kEchoBytes, '\0');
  for (auto _ : state) {
    int sent = 0;
    while (sent < kEchoBytes) {
      const int n =
          SSL_write(connection.ssl, out.data() + sent, kEchoBytes - sent);
      if (n <= 0) break;
      sent += n;
    }
    int got = 0;
    // SSL_read() returns at most one TLS record, which holds up to 16 KiB, so 64 KiB takes at
    // least four passes.
    while (got < kEchoBytes) {
      const int n = SSL_read(connection.ssl, in.data() + got, kEchoBytes - got);
      if (n <= 0) break;
      got += n;
    }
    if (got != kEchoBytes) state.SkipWithError("echo failed");
  }
  connection.Close();
  state.SetBytesProcessed(state.iterations() * kEchoBytes);
}

// ---- lumo ---------------------------------------------------------------

// A task manager with an IO pump bound to the benchmark's thread.
class IOLoop {
 public:
  IOLoop() : manager_(lumo::internal::ThreadTaskManagerImpl::CreateUnbound()) {
    manager_->Init();
    manager_->BindToCurrentThreadWithEventPump(
        lumo::EventPump::Create(lumo::EventPumpType::kIO));
  }

 private:
  std::shared_ptr<lumo::internal::ThreadTaskManagerImpl> manager_;
};

// Trusts the test CA alone, as the plain context does, and is likewise shared by every connection.
std::shared_ptr<const lumo::TLSContext> LumoContext() {
  static const auto* context = new std::shared_ptr<const lumo::TLSContext>([] {
    lumo::TLSClientConfig config;
    config.trust_system_store = false;
    config.extra_trust_anchors_pem = Pki().ca.cert_pem;
    return lumo::TLSContext::CreateClient(config);
  }());
  return *context;
}

// Completion callbacks call Progress(); RunUntil() runs the loop until its
// condition holds, quitting from inside the callback that made it true.
std::function<void()> g_progress;
void Progress() {
  if (g_progress) g_progress();
}
// The condition is tested before the loop starts because an operation may have finished
// synchronously, leaving no callback to quit it. g_progress refers to this frame's locals and is
// cleared before they go; as there is one slot, calls must not nest.
void RunUntil(const std::function<bool()>& done) {
  if (done()) return;
  lumo::RunLoop loop;
  g_progress = [&] {
    if (done()) loop.Quit();
  };
  loop.Run();
  g_progress = nullptr;
}

class Waiter : public lumo::ConnectJob::Delegate {
 public:
  void OnConnectJobComplete(int result, lumo::ConnectJob*) override {
    result_ = result;
    Progress();
  }
  int result_ = lumo::ERR_IO_PENDING;
};

std::unique_ptr<lumo::TLSStreamSocket> LumoConnect(uint16_t port) {
  Waiter waiter;
  // Declared after `waiter`, so the job is destroyed before the delegate it points to.
  std::unique_ptr<lumo::ConnectJob> job =
      lumo::TransportConnectJob::CreateTransportConnectJob(
          lumo::HostPortPair("127.0.0.1", port), &waiter);
  job->Connect();
  RunUntil([&] { return waiter.result_ != lumo::ERR_IO_PENDING; });
  if (waiter.result_ != lumo::OK) return nullptr;
  auto socket = lumo::TLSStreamSocket::CreateClient(
      job->PassSocket(), lumo::HostPortPair("tls.lumo.test", port),
      LumoContext());
  int result = lumo::ERR_IO_PENDING;
  const int rv = socket->Connect([&](int r) {
    result = r;
    Progress();
  });
  // A result other than ERR_IO_PENDING is final and is stored here, so RunUntil() returns at once.
  if (rv != lumo::ERR_IO_PENDING) result = rv;
  RunUntil([&] { return result != lumo::ERR_IO_PENDING; });
  return result == lumo::OK ? std::move(socket) : nullptr;
}

void BM_LumoTLSHandshake(benchmark::State& state) {
  IOLoop loop;
  const uint16_t port = Server().port();
  for (auto _ : state) {
    if (LumoConnect(port) == nullptr) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_LumoTLSEcho64K(benchmark::State& state) {
  // Declared before the socket so that it is destroyed after it.
  IOLoop loop;
  std::unique_ptr<lumo::TLSStreamSocket> socket = LumoConnect(Server().port());
  if (socket == nullptr) {
    state.SkipWithError("no connection");
    return;
  }
  auto out = std::make_shared<lumo::IOBufferWithSize>(kEchoBytes);
  std::memset(out->data(), 'x', kEchoBytes);
  auto in = std::make_shared<lumo::IOBufferWithSize>(kEchoBytes);
  for (auto _ : state) {
    int sent = 0;
    int got = 0;
    int failed = 0;
    // Loops while writes finish synchronously and returns when one is pending; its callback then
    // resumes the loop. The callbacks hold references to this round's locals.
    std::function<void()> write_more = [&] {
      while (sent < kEchoBytes && !failed) {
        // A new view for each write, starting at the first unsent byte: with 16,384 sent, the
        // offset is 16,384 and 49,152 bytes remain.
        auto chunk = std::make_shared<lumo::DrainableIOBuffer>(out, kEchoBytes);
        chunk->SetOffset(sent);
        const int rv = socket->Write(chunk, kEchoBytes - sent, [&](int r) {
          if (r <= 0)
            failed = r;
          else
            sent += r;
          write_more();
          Progress();
        });
        if (rv == lumo::ERR_IO_PENDING) return;
        if (rv <= 0)
          failed = rv;
        else
          sent += rv;
      }
    };
    std::function<void()> read_more = [&] {
      while (got < kEchoBytes && !failed) {
        // Each read overwrites the start of `in`, since only the count is checked. Asking for no
        // more than the remainder keeps `got` from passing kEchoBytes.
        const int rv = socket->Read(in, kEchoBytes - got, [&](int r) {
          if (r <= 0)
            failed = r ? r : -1;
          else
            got += r;
          read_more();
          Progress();
        });
        if (rv == lumo::ERR_IO_PENDING) return;
        if (rv <= 0)
          failed = rv ? rv : -1;
        else
          got += rv;
      }
    };
    write_more();
    // Started even if the write is still pending, so that the echo is drained while the rest goes
    // out.
    read_more();
    // The round ends when the whole echo is back and the write has
    // completed: no callback of this round may run in the next.
    RunUntil([&] {
      return (got >= kEchoBytes && sent >= kEchoBytes) || failed != 0;
    });
    if (failed) state.SkipWithError("echo failed");
  }
  state.SetBytesProcessed(state.iterations() * kEchoBytes);
}

// Interleaved, so that both sides of each pair see the same machine state.
BENCHMARK(BM_PlainOpenSSLHandshake)->UseRealTime();
// Real time is used because CPU time would leave out the waits for the server.
BENCHMARK(BM_LumoTLSHandshake)->UseRealTime();
BENCHMARK(BM_PlainOpenSSLEcho64K)->UseRealTime();
BENCHMARK(BM_LumoTLSEcho64K)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
