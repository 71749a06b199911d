#ifndef LUMO_NET_TLS_STREAM_SOCKET_H_
#define LUMO_NET_TLS_STREAM_SOCKET_H_

#include <memory>
#include <string>
#include <vector>

#include "lumo/base/export.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/stream_socket.h"

namespace lumo {

// What a TLS client trusts. Certificate checks cannot be switched off: every
// server must present a chain that verifies against these anchors and
// names the destination.
struct TLSClientConfig {
  // Trust the operating system's certificate store (on Debian the OpenSSL
  // default paths, /etc/ssl/certs). Turning it off only narrows trust to
  // `extra_trust_anchors_pem`.
  bool trust_system_store = true;
  // Further trusted certificates, PEM (any number, concatenated).
  std::string extra_trust_anchors_pem;
  // SHA-256 digests (32 raw bytes each) of SubjectPublicKeyInfo structures.
  // When not empty, the verified chain must hold at least one of these keys.
  std::vector<std::string> spki_sha256_pins;
};

// What a TLS server presents.
struct TLSServerConfig {
  // The server's certificate first, then its intermediates, PEM.
  std::string certificate_chain_pem;
  // The private key of the first certificate, PEM.
  std::string private_key_pem;
};

// The parsed, ready-to-use form of a TLSClientConfig or TLSServerConfig,
// made once and shared by any number of sockets on any threads (an OpenSSL
// context). Immutable after creation.
class LUMO_EXPORT TLSContext {
 public:
  // Null, with `*error` set to a short reason, when a PEM block does not
  // parse or the key does not match the certificate.
  static std::shared_ptr<const TLSContext> CreateClient(
      const TLSClientConfig& config, std::string* error = nullptr);
  static std::shared_ptr<const TLSContext> CreateServer(
      const TLSServerConfig& config, std::string* error = nullptr);

  // The process-wide client context trusting the system store alone.
  static std::shared_ptr<const TLSContext> DefaultClient();

  TLSContext(const TLSContext&) = delete;
  TLSContext& operator=(const TLSContext&) = delete;
  ~TLSContext();

 private:
  friend class TLSStreamSocket;
  struct Impl;
  const Impl& impl() const { return *impl_; }

  explicit TLSContext(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// TLS (1.2 or 1.3) over any connected StreamSocket: a direct TCP socket or a
// SOCKS5 or HTTP CONNECT tunnel. All OpenSSL work happens in memory; the
// encrypted bytes travel through the wrapped socket's own asynchronous Read
// and Write, so nothing ever blocks the IO thread.
//
// Connect() runs the handshake. A client verifies the server's chain against
// its context's anchors, checks that the leaf's subjectAltName names the
// destination (a host name with the usual wildcard rules, an IP literal as
// an IP address; the subject's CN is never consulted), sends
// the name as SNI (not for IP literals) and checks the pins. Failures map
// onto NetErrors: ERR_CERT_AUTHORITY_INVALID (no path to a trusted anchor),
// ERR_CERT_COMMON_NAME_INVALID (the leaf names another host),
// ERR_CERT_DATE_INVALID (expired or not yet valid), ERR_CERT_INVALID (any
// other certificate fault), ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN,
// ERR_SSL_VERSION_OR_CIPHER_MISMATCH (no common version or cipher: servers
// below TLS 1.2), ERR_SSL_PROTOCOL_ERROR (bytes that are not TLS, a
// handshake alert), ERR_CONNECTION_CLOSED (the peer closed first), or the
// transport's own error. Each failure is logged once, without any key
// material. The socket is then unusable; destroy it.
//
// After the handshake Read and Write carry application data with the
// Socket contract: a result at once (no callback), or ERR_IO_PENDING and
// exactly one callback later. A Write result counts bytes taken over by the
// socket, which sends them on in the background; a transport error that
// happens later is returned by the next Read or Write. Read returns 0 after
// the peer's close_notify and ERR_CONNECTION_CLOSED when the connection
// ends without one (a truncation). Read or Write before the handshake gives
// ERR_SOCKET_NOT_CONNECTED; a second Read or Write while one is pending,
// ERR_UNEXPECTED.
//
// Disconnect() (and the destructor) sends close_notify when the transport
// takes it at once, then closes the transport; no callback runs afterwards.
// Same thread rules as Socket; callbacks may destroy this object.
class LUMO_EXPORT TLSStreamSocket : public StreamSocket {
 public:
  // A client of `destination` (its host is what the certificate must name).
  // `context` must come from TLSContext::CreateClient or DefaultClient.
  // Null for a host that is neither a host name nor a canonical IP literal
  // (see TransportConnectJob), such as ".example" or "0177.0.0.1".
  static std::unique_ptr<TLSStreamSocket> CreateClient(
      std::unique_ptr<StreamSocket> transport, const HostPortPair& destination,
      std::shared_ptr<const TLSContext> context);
  // The server end, for a context from TLSContext::CreateServer. It asks
  // no certificate of its client.
  static std::unique_ptr<TLSStreamSocket> CreateServer(
      std::unique_ptr<StreamSocket> transport,
      std::shared_ptr<const TLSContext> context);

  ~TLSStreamSocket() override;

  int Connect(CompletionOnceCallback callback) override;
  bool IsConnected() const override;
  void Disconnect() override;
  int GetPeerAddress(IPEndPoint* address) const override;
  int GetLocalAddress(IPEndPoint* address) const override;
  int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
           CompletionOnceCallback callback) override;
  int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
            CompletionOnceCallback callback) override;
  int SetReceiveBufferSize(int size) override;
  int SetSendBufferSize(int size) override;

  // The negotiated version ("TLSv1.3", "TLSv1.2"); empty before the
  // handshake has completed.
  std::string GetProtocolVersion() const;

 private:
  class Impl;

  explicit TLSStreamSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumo

#endif  // LUMO_NET_TLS_STREAM_SOCKET_H_
