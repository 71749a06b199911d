#include "lumo/net/testing/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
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

namespace lumo::testing {

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "tls test: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

EVP_PKEY* ReadKey(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) Die("reading a key");
  return key;
}

X509* ReadCert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (cert == nullptr) Die("reading a certificate");
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Die("an extension");
  X509_EXTENSION_free(ext);
}

}  // namespace

TestCertificate MakeCertificate(const CertificateSpec& spec,
                                const TestCertificate* issuer) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) Die("generating a key");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static std::atomic<long> serial{1};
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.not_before);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(
      name, "CN", MBSTRING_ASC,
      reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1,
      0);

  X509* issuer_cert = cert;
  EVP_PKEY* issuer_key = key;
  if (issuer != nullptr) {
    issuer_cert = ReadCert(issuer->cert_pem);
    issuer_key = ReadKey(issuer->key_pem);
  }
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  if (spec.is_ca) {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, issuer_cert, NID_key_usage,
                 "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    std::string names;
    for (const std::string& dns : spec.dns_names) {
      names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    }
    for (const std::string& ip : spec.ip_addresses) {
      names += (names.empty() ? "IP:" : ",IP:") + ip;
    }
    if (!names.empty()) {
      AddExtension(cert, issuer_cert, NID_subject_alt_name, names);
    }
  }
  if (X509_sign(cert, issuer_key, EVP_sha256()) == 0) Die("signing");

  TestCertificate out;
  BIO* cert_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert_bio, cert);
  out.cert_pem = BioText(cert_bio);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(key_bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = BioText(key_bio);
  BIO_free(key_bio);

  if (issuer != nullptr) {
    X509_free(issuer_cert);
    EVP_PKEY_free(issuer_key);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// static
TestPki TestPki::Make() {
  TestPki pki;
  CertificateSpec ca;
  ca.common_name = "lumo test CA";
  ca.is_ca = true;
  pki.ca = MakeCertificate(ca, nullptr);
  CertificateSpec leaf;
  leaf.common_name = "tls.lumo.test";
  leaf.dns_names = {"tls.lumo.test"};
  leaf.ip_addresses = {"127.0.0.1"};
  pki.leaf = MakeCertificate(leaf, &pki.ca);
  return pki;
}

std::string SpkiSha256(const std::string& cert_pem) {
  X509* cert = ReadCert(cert_pem);
  unsigned char* der = nullptr;
  const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &der);
  unsigned char digest[32];
  unsigned int digest_len = 0;
  EVP_Digest(der, static_cast<size_t>(len), digest, &digest_len, EVP_sha256(),
             nullptr);
  OPENSSL_free(der);
  X509_free(cert);
  return std::string(reinterpret_cast<char*>(digest), digest_len);
}

TlsTestServer::TlsTestServer(const TestCertificate& chain, Mode mode,
                             size_t echo_bytes)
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
  SSL_CTX_set_num_tickets(ctx, 0);
  X509* cert = ReadCert(chain.cert_pem);
  EVP_PKEY* key = ReadKey(chain.key_pem);
  if (SSL_CTX_use_certificate(ctx, cert) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    Die("loading the server certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  ctx_ = ctx;

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("listening");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TlsTestServer::~TlsTestServer() {
  stop_ = true;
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
      if (mode_ != Mode::kEcho) want = std::min(want, echo_bytes_ - echoed);
      if (want == 0) break;
      const int n = SSL_read(ssl, buf, static_cast<int>(want));
      if (n <= 0) {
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
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace lumo::testing
