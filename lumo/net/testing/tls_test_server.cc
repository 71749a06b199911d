/*
 * Runs a TLS server on a loopback port whose behavior is set by a mode: echoing, closing after a
 * set number of bytes, or failing the handshake on purpose. The constructor builds the OpenSSL
 * context, listens, then starts one thread that accepts and serves connections one at a time, so a
 * second client waits until the first is done. Setup failures abort the process, while a failed
 * connection just ends and the loop goes on.
 */
#include "lumo/net/testing/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lumo/net/testing/loopback_listener.h"

namespace lumo::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls test server: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void UseCertificate(SSL_CTX* ctx, const TestCertificate& chain) {
  BIO* cert_bio = BIO_new_mem_buf(chain.cert_pem.data(),
                                  static_cast<int>(chain.cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO* key_bio = BIO_new_mem_buf(chain.key_pem.data(),
                                 static_cast<int>(chain.key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  if (cert == nullptr || key == nullptr ||
      SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    Die("loading the server certificate");
  }
  // The context took its own references to both, so this drops only the local ones.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
}

}  // namespace

TlsTestServer::TlsTestServer(const TestCertificate& chain, Mode mode,
                             size_t echo_bytes, uint16_t port)
    : mode_(mode), echo_bytes_(echo_bytes) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) Die("SSL_CTX_new");
  if (mode == Mode::kTls10Only) {
    // Old versions need the lowest security level in OpenSSL 3.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:@SECLEVEL=0");
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_VERSION);
  }
  // With no session tickets, a TLS 1.3 server sends nothing of its own after the handshake.
  SSL_CTX_set_num_tickets(ctx, 0);
  UseCertificate(ctx, chain);
  ctx_ = ctx;

  port_ = port;
  listen_fd_ = ListenOnLoopbackReusable(16, &port_);
  if (listen_fd_ < 0) Die("listening");
  // Started last, since Run() uses the context and the listening socket at once.
  thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
  // Join before closing and freeing: the thread may still be inside Serve() with both in use.
  thread_.join();
  close(listen_fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsTestServer::Run() {
  // A client that goes away mid-echo must fail the write, not end the test
  // binary.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  while (!stop_) {
    pollfd pfd = {listen_fd_, POLLIN, 0};
    // The 20 ms limit lets an idle loop notice stop_ without a connection to wake it.
    if (poll(&pfd, 1, 20) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that stops talking must not hold the server forever.
    timeval timeout = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    // Echoed records go out at once, as an interactive server sends them.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    Serve(fd);
    close(fd);
  }
}

void TlsTestServer::Serve(int fd) {
  if (mode_ == Mode::kCloseInHandshake || mode_ == Mode::kGarbage) {
    char hello[4096];
    // Waiting for the client's first bytes makes the failure land inside its handshake, not at
    // connect.
    if (read(fd, hello, sizeof(hello)) <= 0) return;
    if (mode_ == Mode::kGarbage) {
      const char garbage[] = "HTTP/1.1 400 Bad Request\r\n\r\nthis is not TLS";
      (void)!write(fd, garbage, sizeof(garbage));
    }
    return;
  }
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    ++handshakes_;
    size_t echoed = 0;
    bool peer_closed_cleanly = false;
    char buf[16384];
    while (true) {
      size_t want = sizeof(buf);
      // Never reads past the limit, so the subtraction cannot wrap: with echo_bytes_ 20000, reads
      // are capped at 16384, then 3616 if the first was full, then 0 ends the loop.
      if (mode_ != Mode::kEcho) want = std::min(want, echo_bytes_ - echoed);
      if (want == 0) break;
      const int n = SSL_read(ssl, buf, static_cast<int>(want));
      if (n <= 0) {
        // Only a close_notify from the peer counts as clean; a bare TCP close or a receive timeout
        // gives another error.
        if (SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN) {
          peer_closed_cleanly = true;
          ++clean_closes_;
        }
        break;
      }
      int done = 0;
      while (done < n) {
        const int w = SSL_write(ssl, buf + done, n - done);
        if (w <= 0) break;
        done += w;
      }
      if (done < n) break;
      echoed += static_cast<size_t>(n);
    }
    if (mode_ == Mode::kEchoThenClose) SSL_shutdown(ssl);
    if (peer_closed_cleanly) SSL_shutdown(ssl);
  }
  // OpenSSL's error queue belongs to the thread, so leftovers could make SSL_get_error() misjudge
  // the next connection.
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace lumo::testing
