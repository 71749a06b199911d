#ifndef LUMO_NET_TESTING_TLS_TEST_SERVER_H_
#define LUMO_NET_TESTING_TLS_TEST_SERVER_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lumo/net/testing/test_certificates.h"

namespace lumo::testing {

// A TLS server on 127.0.0.1 (port chosen by the system) made with plain
// OpenSSL on blocking sockets, independent of the code under test. It
// serves connections one after another on a thread of its own, in one of
// these ways, until destroyed.
class TlsTestServer {
 public:
  enum class Mode {
    kEcho,              // handshake, then echo every byte until the peer ends
    kEchoThenClose,     // like kEcho, but sends close_notify after `echo_bytes`
    kEchoThenAbort,     // like kEcho, but closes TCP after `echo_bytes` bytes
    kTls10Only,         // accepts only TLS 1.0
    kCloseInHandshake,  // reads the ClientHello, then closes TCP
    kGarbage,           // answers the ClientHello with bytes that are not TLS
  };

  // The server listens with SO_REUSEADDR; with a non-zero `port` it
  // listens there, so that a server with another certificate can take the
  // place of one that has gone.
  TlsTestServer(const TestCertificate& chain, Mode mode, size_t echo_bytes = 0,
                uint16_t port = 0);
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;
  ~TlsTestServer();

  uint16_t port() const { return port_; }
  // Connections whose handshake completed.
  int handshakes() const { return handshakes_.load(); }
  // Connections that ended with the client's close_notify.
  int clean_closes() const { return clean_closes_.load(); }

 private:
  void Run();
  void Serve(int fd);

  void* ctx_ = nullptr;  // SSL_CTX
  const Mode mode_;
  const size_t echo_bytes_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::atomic<int> clean_closes_{0};
  std::thread thread_;
};

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_TLS_TEST_SERVER_H_
