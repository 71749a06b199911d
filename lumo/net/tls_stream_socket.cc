/*
 * Implements TLS over another StreamSocket by letting OpenSSL work on memory only. Incoming
 * ciphertext goes from the transport into a BIO pair, where SSL_do_handshake and SSL_read pick it
 * up; what OpenSSL writes is taken from the pair and sent by FlushToTransport. When an operation
 * cannot finish, its buffer and callback are kept, and OnTransportProgress retries it once a
 * transport read or write completes. TLSContext holds the settings sockets share: trust anchors
 * and pins for clients, certificate chain and key for servers. Connect() must succeed before
 * Read() or Write() is accepted.
 */
#include "lumo/net/tls_stream_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "lumo/base/logging.h"
#include "lumo/net/host_text_internal.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/weak_factory.h"

namespace lumo {

namespace {

// Room in each direction of the in-memory pair between OpenSSL and the
// transport: a few full records, so that one transport write carries a
// whole 64 KiB application write.
constexpr size_t kBIOBufferSize = 96 * 1024;
// The largest transport read; what the pair has room for bounds it too.
constexpr int kTransportReadSize = 64 * 1024;

// Lets unique_ptr release a BIO that no SSL object has taken over.
struct BIOFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using ScopedBIO = std::unique_ptr<BIO, BIOFree>;

// The text of the most recent OpenSSL error, for logs (never key material:
// OpenSSL's reasons name what failed, not the data).
std::string LastOpenSSLErrorText() {
  // Only peeks, so the error stays queued for MapSSLError. Callers must log before they call
  // ERR_clear_error(), or the text becomes "none".
  const unsigned long code = ERR_peek_last_error();
  if (code == 0) return "none";
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return text;
}

// Sorts OpenSSL's verification results into the groups a caller can tell apart: dates, name,
// issuer, and everything else. A server whose CA is not among the trust anchors typically gives
// UNABLE_TO_GET_ISSUER_CERT_LOCALLY and so ERR_CERT_AUTHORITY_INVALID.
int MapVerifyResult(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return ERR_CERT_DATE_INVALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return ERR_CERT_COMMON_NAME_INVALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return ERR_CERT_AUTHORITY_INVALID;
    default:
      return ERR_CERT_INVALID;
  }
}

// The NetError for a failed OpenSSL call whose SSL_get_error() was
// `ssl_error`, from the error queue and the verification result.
int MapSSLError(SSL* ssl, int ssl_error) {
  // Must run before the error queue is cleared, since the finer distinctions are read from it.
  switch (ssl_error) {
    case SSL_ERROR_ZERO_RETURN:
      return ERR_CONNECTION_CLOSED;
    case SSL_ERROR_SYSCALL:
      // The pair never fails; an empty queue means the peer's end of the
      // stream came before the protocol's.
      return ERR_GET_LIB(ERR_peek_last_error()) == 0 ? ERR_CONNECTION_CLOSED
                                                     : ERR_SSL_PROTOCOL_ERROR;
    case SSL_ERROR_SSL:
      break;
    default:
      return ERR_SSL_PROTOCOL_ERROR;
  }
  const unsigned long code = ERR_peek_last_error();
  // Reason numbers are unique only within one OpenSSL library, so the library is checked before
  // the reason is compared with SSL_R_ values.
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return ERR_SSL_PROTOCOL_ERROR;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return MapVerifyResult(SSL_get_verify_result(ssl));
    // A stream cut short can show up as this reason or as SSL_ERROR_SYSCALL with an empty queue;
    // both give the same code.
    case SSL_R_UNEXPECTED_EOF_WHILE_READING:
      return ERR_CONNECTION_CLOSED;
    // Covers both sides of a failed negotiation: this end refusing what the peer offers, and the
    // peer's alert refusing what this end offers.
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      return ERR_SSL_VERSION_OR_CIPHER_MISMATCH;
    default:
      return ERR_SSL_PROTOCOL_ERROR;
  }
}

// Every certificate in a PEM text; false when a block does not parse or
// there is none.
bool ReadCertificates(const std::string& pem, std::vector<X509*>* certs) {
  // The caller owns whatever lands in certs, on failure too. With two good blocks, the third read
  // finds no start line and the result is true; if the second block is damaged, the first
  // certificate is already in certs and the result is false. An empty text also ends without a
  // start line, but fails because nothing was collected.
  ScopedBIO bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return false;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    certs->push_back(cert);
  }
  // The loop ends on the end of the text (a "no start line" error) or on a
  // damaged block.
  const unsigned long code = ERR_peek_last_error();
  const bool clean_end = ERR_GET_LIB(code) == ERR_LIB_PEM &&
                         ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  return clean_end && !certs->empty();
}

void SetError(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
}

}  // namespace

// Owns the SSL_CTX, so the early returns in the Create functions need no clean-up of their own;
// SSL_CTX_free accepts null.
struct TLSContext::Impl {
  ~Impl() { SSL_CTX_free(ctx); }

  SSL_CTX* ctx = nullptr;
  bool is_server = false;
  // Raw 32-byte digests, compared byte for byte in ChainHoldsAPinnedKey. Empty means that no pin
  // is required.
  std::vector<std::string> spki_sha256_pins;
};

TLSContext::TLSContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSContext::~TLSContext() = default;

// static
std::shared_ptr<const TLSContext> TLSContext::CreateClient(
    const TLSClientConfig& config, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->ctx = SSL_CTX_new(TLS_client_method());
  if (impl->ctx == nullptr) {
    SetError(error, "no TLS context");
    return nullptr;
  }
  SSL_CTX* ctx = impl->ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With renegotiation off, a write after the handshake does not have to wait for a new handshake;
  // DoPayloadWrite waits for room in the pair and for nothing else.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // Partial writes let SSL_write report fewer bytes than it was given, so users of Write() must
  // expect a short count. The second mode lifts OpenSSL's demand that a retried write pass the
  // same buffer address.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Makes SSL_do_handshake itself fail when the chain or the host set in Init does not verify.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // With the system store off, the extra anchors below are the only ones; with neither, no server
  // certificate verifies.
  if (config.trust_system_store && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    SetError(error, "the system trust store cannot be used");
    return nullptr;
  }
  if (!config.extra_trust_anchors_pem.empty()) {
    std::vector<X509*> anchors;
    const bool parsed =
        ReadCertificates(config.extra_trust_anchors_pem, &anchors);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    bool added = parsed;
    for (X509* anchor : anchors) {
      // The store takes its own reference, so each certificate is freed here whatever happened.
      // After one failure the remaining ones are no longer added, but still freed.
      added = added && X509_STORE_add_cert(store, anchor) == 1;
      X509_free(anchor);
    }
    if (!added) {
      SetError(error, "a trust anchor does not parse");
      return nullptr;
    }
  }
  for (const std::string& pin : config.spki_sha256_pins) {
    // A digest written as text has another length, 64 characters in hex or 44 in base64. It could
    // never equal a raw digest, so it is refused here rather than failing each handshake later.
    if (pin.size() != 32) {
      SetError(error, "a pin is not a SHA-256 digest");
      return nullptr;
    }
  }
  impl->spki_sha256_pins = config.spki_sha256_pins;
  return std::shared_ptr<const TLSContext>(new TLSContext(std::move(impl)));
}

// static
std::shared_ptr<const TLSContext> TLSContext::CreateServer(
    const TLSServerConfig& config, std::string* error) {
  std::vector<X509*> chain;
  // The text must start with the certificate that belongs to the private key, because chain[0]
  // becomes the server's own and the rest are sent as its issuers.
  if (!ReadCertificates(config.certificate_chain_pem, &chain)) {
    for (X509* cert : chain) X509_free(cert);
    SetError(error, "the certificate chain does not parse");
    return nullptr;
  }
  ScopedBIO key_bio(
      BIO_new_mem_buf(config.private_key_pem.data(),
                      static_cast<int>(config.private_key_pem.size())));
  EVP_PKEY* key =
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  auto impl = std::make_unique<Impl>();
  impl->is_server = true;
  impl->ctx = SSL_CTX_new(TLS_server_method());
  // From here each step runs only if the ones before it succeeded, so all outcomes meet at the
  // single clean-up below.
  bool ok = impl->ctx != nullptr && key != nullptr;
  if (ok) {
    SSL_CTX* ctx = impl->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE |
                              SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Nothing here resumes sessions.
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    ok = SSL_CTX_use_certificate(ctx, chain[0]) == 1;
    for (size_t i = 1; ok && i < chain.size(); ++i) {
      ok = SSL_CTX_add1_chain_cert(ctx, chain[i]) == 1;
    }
    ok = ok && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
         SSL_CTX_check_private_key(ctx) == 1;
  }
  // The context holds its own references to the certificates and the key, so the local ones are
  // released on success as well.
  for (X509* cert : chain) X509_free(cert);
  EVP_PKEY_free(key);
  // SSL_get_error() looks at the thread's error queue, so an entry left here could make a later
  // call on some other socket look failed.
  ERR_clear_error();
  if (!ok) {
    SetError(error, "the key does not parse or does not match the certificate");
    return nullptr;
  }
  return std::shared_ptr<const TLSContext>(new TLSContext(std::move(impl)));
}

// static
std::shared_ptr<const TLSContext> TLSContext::DefaultClient() {
  // Built on the first call and never destroyed, which keeps it usable while the process exits.
  // The outcome of that first attempt is kept, including a null when the context could not be
  // made.
  static const std::shared_ptr<const TLSContext>* context =
      new std::shared_ptr<const TLSContext>(CreateClient(TLSClientConfig()));
  return *context;
}

// The socket's workings. OpenSSL reads and writes its records through a BIO
// pair held in memory; this class moves bytes between the pair's network
// end and the transport. At most one transport read and one transport
// write are in flight.
class TLSStreamSocket::Impl {
 public:
  Impl(std::unique_ptr<StreamSocket> transport,
       std::shared_ptr<const TLSContext> context, std::string host)
      : transport_(std::move(transport)),
        context_(std::move(context)),
        host_(std::move(host)) {}

  ~Impl() {
    // Must come first: Disconnect() may still use ssl_ and network_bio_ to send close_notify. Both
    // are null if Connect() never got as far as Init(), and the two free calls accept that.
    Disconnect();
    SSL_free(ssl_);  // frees the internal end of the pair too
    BIO_free(network_bio_);
  }

  int Connect(CompletionOnceCallback callback);
  bool IsConnected() const {
    // Needs all three: a finished handshake, no Disconnect() yet, and a transport that still
    // considers itself connected.
    return handshake_done_ && !disconnected_ && transport_->IsConnected();
  }
  void Disconnect();
  int Read(std::shared_ptr<IOBuffer> buf, int buf_len,
           CompletionOnceCallback callback);
  int Write(std::shared_ptr<IOBuffer> buf, int buf_len,
            CompletionOnceCallback callback);
  std::string GetProtocolVersion() const {
    return handshake_done_ ? SSL_get_version(ssl_) : "";
  }
  StreamSocket* transport() const { return transport_.get(); }

 private:
  // STATE_HANDSHAKE stays set while the handshake waits for the transport. OnTransportProgress
  // relies on that to choose between resuming the handshake and retrying reads and writes.
  enum State {
    STATE_NONE,
    STATE_HANDSHAKE,
    STATE_HANDSHAKE_COMPLETE,
  };

  bool Init();

  int DoHandshakeLoop(int result);
  int DoHandshake();
  int DoHandshakeComplete(int result);
  bool ChainHoldsAPinnedKey();

  int DoPayloadRead();
  int DoPayloadWrite();
  // The failure of the SSL call that returned `rv`, or ERR_IO_PENDING when
  // it waits for transport bytes (a read has been started).
  int HandleSSLResult(int rv);

  // Feeds the pair from the transport. Returns the bytes fed at once, 0 at
  // the end of the stream, ERR_IO_PENDING, or the transport's error.
  int ReadFromTransport();
  void OnTransportReadComplete(int result);
  // Accounts for a transport read result (bytes go into the pair).
  void DidReadFromTransport(int result);
  // Sends what OpenSSL has written into the pair, unless a write is in
  // flight already.
  void FlushToTransport();
  void OnTransportWriteComplete(int result);

  // Retries whatever waits for the transport, after it made progress.
  void OnTransportProgress();

  // Its callbacks capture a bare this, so it must not run them after its Disconnect() or its
  // destruction.
  std::unique_ptr<StreamSocket> transport_;
  std::shared_ptr<const TLSContext> context_;
  const std::string host_;  // empty for a server
  SSL* ssl_ = nullptr;
  // The transport's side of the pair. It is freed separately, while the other side belongs to
  // ssl_.
  BIO* network_bio_ = nullptr;

  int next_handshake_state_ = STATE_NONE;
  bool handshake_done_ = false;
  bool disconnected_ = false;
  CompletionOnceCallback connect_callback_;

  // Non-null exactly while a read is outstanding, which is how Read() turns away a second one;
  // user_write_buf_ does the same for Write().
  std::shared_ptr<IOBuffer> user_read_buf_;
  int user_read_len_ = 0;
  CompletionOnceCallback user_read_callback_;
  std::shared_ptr<IOBuffer> user_write_buf_;
  int user_write_len_ = 0;
  CompletionOnceCallback user_write_callback_;

  // Allocated on the first read and reused, which works because at most one transport read is in
  // flight.
  std::shared_ptr<IOBufferWithSize> transport_read_buf_;
  bool transport_read_pending_ = false;
  // Remembered so that no further transport read is started after the end of the stream.
  bool transport_eof_ = false;
  std::shared_ptr<DrainableIOBuffer> transport_write_buf_;
  bool transport_write_pending_ = false;
  // The first error of the transport; every later operation returns it.
  int transport_error_ = OK;

  // Lets OnTransportProgress find out whether a user's callback destroyed this object.
  WeakFactory<Impl> weak_factory_{this};
};

bool TLSStreamSocket::Impl::Init() {
  // Once ssl_ is set, Connect() refuses another attempt, even if a later step of Init() fails.
  ssl_ = SSL_new(context_->impl().ctx);
  if (ssl_ == nullptr) return false;
  BIO* internal_bio = nullptr;
  if (BIO_new_bio_pair(&internal_bio, kBIOBufferSize, &network_bio_,
                       kBIOBufferSize) != 1) {
    return false;
  }
  // One BIO serves for both reading and writing, and ssl_ owns it from here on.
  SSL_set_bio(ssl_, internal_bio, internal_bio);
  if (context_->impl().is_server) {
    SSL_set_accept_state(ssl_);
    return true;
  }
  SSL_set_connect_state(ssl_);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  // Names come from subjectAltName only: a leaf without one is not taken
  // on the word of its subject's CN.
  X509_VERIFY_PARAM_set_hostflags(param,
                                  X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                      X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  // The host was read strictly when the socket was made (a leading dot,
  // which OpenSSL would take as "any subdomain", never gets here).
  const internal::ParsedHostText parsed = internal::ParseHostText(host_);
  if (parsed.kind == internal::HostTextKind::kIPv4 ||
      parsed.kind == internal::HostTextKind::kIPv6) {
    // The address checked is the one the connection was made to: the same
    // strict reading of the text. SNI carries names only.
    const IPAddressBytes& bytes = parsed.address.bytes();
    // The length tells OpenSSL the family: 4 bytes for IPv4, 16 for IPv6. The certificate must
    // then list this address as an IP entry; a DNS entry with the same text does not count.
    return X509_VERIFY_PARAM_set1_ip(param, bytes.data(), bytes.size()) == 1;
  }
  if (parsed.kind != internal::HostTextKind::kName) return false;
  // Sets the name the certificate must carry and the name sent in the ClientHello. Both have to be
  // in place before the first SSL_do_handshake().
  return SSL_set1_host(ssl_, host_.c_str()) == 1 &&
         SSL_set_tlsext_host_name(ssl_, host_.c_str()) == 1;
}

int TLSStreamSocket::Impl::Connect(CompletionOnceCallback callback) {
  if (handshake_done_) return OK;
  // ssl_ outlives a failed handshake, so the socket cannot be connected a second time; a new one
  // is needed over a new transport.
  if (next_handshake_state_ != STATE_NONE || ssl_ != nullptr) {
    return ERR_UNEXPECTED;
  }
  if (!transport_->IsConnected()) return ERR_SOCKET_NOT_CONNECTED;
  if (host_.empty() && !context_->impl().is_server) return ERR_INVALID_ARGUMENT;
  if (!Init()) {
    LUMO_LOG(0, "tls set-up failed:{}", LastOpenSSLErrorText());
    ERR_clear_error();
    return ERR_UNEXPECTED;
  }
  next_handshake_state_ = STATE_HANDSHAKE;
  const int rv = DoHandshakeLoop(OK);
  // Kept only when the handshake has to wait. A result known at once is returned, and the callback
  // is then dropped without being run.
  if (rv == ERR_IO_PENDING) connect_callback_ = std::move(callback);
  return rv;
}

int TLSStreamSocket::Impl::DoHandshakeLoop(int result) {
  int rv = result;
  do {
    const int state = next_handshake_state_;
    next_handshake_state_ = STATE_NONE;
    switch (state) {
      case STATE_HANDSHAKE:
        rv = DoHandshake();
        break;
      case STATE_HANDSHAKE_COMPLETE:
        rv = DoHandshakeComplete(rv);
        break;
      default:
        rv = ERR_UNEXPECTED;
        break;
    }
  } while (rv != ERR_IO_PENDING && next_handshake_state_ != STATE_NONE);
  return rv;
}

int TLSStreamSocket::Impl::DoHandshake() {
  while (true) {
    // SSL_get_error() consults the error queue as well as the return value, so entries from
    // earlier calls must be gone before each SSL call.
    ERR_clear_error();
    const int rv = SSL_do_handshake(ssl_);
    // Runs before the result is examined. The ClientHello has to leave before this end waits for
    // the answer, or both sides would wait; on failure, this also sends the alert OpenSSL may have
    // written.
    FlushToTransport();
    if (rv == 1) {
      next_handshake_state_ = STATE_HANDSHAKE_COMPLETE;
      return OK;
    }
    const int ssl_error = SSL_get_error(ssl_, rv);
    if (ssl_error == SSL_ERROR_WANT_READ) {
      const int read = ReadFromTransport();
      if (read > 0) continue;
      if (read == 0) {
        // Without this, SSL_do_handshake would keep asking for more bytes while ReadFromTransport
        // keeps returning 0, and the loop would never end.
        BIO_shutdown_wr(network_bio_);
        continue;  // OpenSSL now sees the end of the stream
      }
      if (read == ERR_IO_PENDING) {
        // The next transport completion comes back through OnTransportProgress and calls
        // SSL_do_handshake again, which continues where it stopped.
        next_handshake_state_ = STATE_HANDSHAKE;
        return ERR_IO_PENDING;
      }
      LUMO_LOG(0, "tls handshake failed:{}, transport", read);
      return read;
    }
    if (ssl_error == SSL_ERROR_WANT_WRITE && transport_error_ == OK) {
      // The pair is full: wait for the transport to take the bytes.
      next_handshake_state_ = STATE_HANDSHAKE;
      return ERR_IO_PENDING;
    }
    // A transport error takes precedence, because OpenSSL's complaint may be no more than its
    // consequence.
    const int error = transport_error_ != OK ? transport_error_
                                             : MapSSLError(ssl_, ssl_error);
    LUMO_LOG(0, "tls handshake failed:{}, reason:{}, verify:{}", error,
             LastOpenSSLErrorText(),
             X509_verify_cert_error_string(SSL_get_verify_result(ssl_)));
    ERR_clear_error();
    return error;
  }
}

int TLSStreamSocket::Impl::DoHandshakeComplete(int result) {
  // OpenSSL has already verified the chain and host by now; pins are an additional condition. The
  // check comes before handshake_done_ is set, so after a mismatch Read() and Write() still refuse
  // to work.
  if (!context_->impl().is_server && !ChainHoldsAPinnedKey()) {
    LUMO_LOG(0, "tls handshake failed:{}, no pinned key in the chain",
             ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN);
    return ERR_SSL_PINNED_KEY_NOT_IN_CERT_CHAIN;
  }
  handshake_done_ = true;
  LUMO_LOG(2, "tls handshake complete, version:{}, cipher:{}",
           SSL_get_version(ssl_), SSL_get_cipher_name(ssl_));
  return OK;
}

bool TLSStreamSocket::Impl::ChainHoldsAPinnedKey() {
  const std::vector<std::string>& pins = context_->impl().spki_sha256_pins;
  if (pins.empty()) return true;
  // This is the chain OpenSSL built and verified, not the list the peer sent, so an unrelated
  // certificate added by the peer cannot supply the pinned key. One match anywhere is enough:
  // pinning an issuing CA accepts the leaves verified through it.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl_);
  if (chain == nullptr) return false;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    unsigned char* der = nullptr;
    const int der_len =
        i2d_X509_PUBKEY(X509_get_X509_PUBKEY(sk_X509_value(chain, i)), &der);
    if (der_len <= 0) continue;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    const bool hashed = EVP_Digest(der, static_cast<size_t>(der_len), digest,
                                   &digest_len, EVP_sha256(), nullptr) == 1;
    OPENSSL_free(der);
    if (!hashed) continue;
    const std::string key_digest(reinterpret_cast<char*>(digest), digest_len);
    if (std::find(pins.begin(), pins.end(), key_digest) != pins.end()) {
      return true;
    }
  }
  return false;
}

int TLSStreamSocket::Impl::Read(std::shared_ptr<IOBuffer> buf, int buf_len,
                                CompletionOnceCallback callback) {
  // Unlike Write(), this does not check transport_error_ up front: bytes that arrived before the
  // failure can still be decrypted and delivered. The error surfaces once OpenSSL needs more from
  // the transport.
  if (!handshake_done_ || disconnected_) return ERR_SOCKET_NOT_CONNECTED;
  if (user_read_buf_) return ERR_UNEXPECTED;
  if (buf == nullptr || buf_len < 0) return ERR_INVALID_ARGUMENT;
  if (buf_len == 0) return 0;
  // Stored before the attempt because DoPayloadRead takes its arguments from the members, both now
  // and when it is retried later.
  user_read_buf_ = std::move(buf);
  user_read_len_ = buf_len;
  const int rv = DoPayloadRead();
  if (rv == ERR_IO_PENDING) {
    user_read_callback_ = std::move(callback);
  } else {
    user_read_buf_.reset();
  }
  return rv;
}

int TLSStreamSocket::Impl::Write(std::shared_ptr<IOBuffer> buf, int buf_len,
                                 CompletionOnceCallback callback) {
  if (!handshake_done_ || disconnected_) return ERR_SOCKET_NOT_CONNECTED;
  if (user_write_buf_) return ERR_UNEXPECTED;
  if (buf == nullptr || buf_len < 0) return ERR_INVALID_ARGUMENT;
  // A failed transport is reported before the length is looked at, so even an empty write returns
  // the error.
  if (transport_error_ != OK) return transport_error_;
  if (buf_len == 0) return 0;
  user_write_buf_ = std::move(buf);
  user_write_len_ = buf_len;
  const int rv = DoPayloadWrite();
  if (rv == ERR_IO_PENDING) {
    user_write_callback_ = std::move(callback);
  } else {
    user_write_buf_.reset();
  }
  return rv;
}

int TLSStreamSocket::Impl::DoPayloadRead() {
  while (true) {
    ERR_clear_error();
    // A record may arrive in pieces. With only half of it in the pair, SSL_read returns
    // SSL_ERROR_WANT_READ, and the loop fetches more until a record is complete or the transport
    // has nothing ready.
    const int rv = SSL_read(ssl_, user_read_buf_->data(), user_read_len_);
    // Reading may have made OpenSSL answer (a key update).
    FlushToTransport();
    if (rv > 0) return rv;
    const int ssl_error = SSL_get_error(ssl_, rv);
    // Only the peer's close_notify counts as a regular end. If TCP ends without it, the next
    // SSL_read fails and MapSSLError gives ERR_CONNECTION_CLOSED, so a truncated stream can be
    // told from a complete one.
    if (ssl_error == SSL_ERROR_ZERO_RETURN) return 0;  // close_notify
    if (ssl_error != SSL_ERROR_WANT_READ) {
      const int error = transport_error_ != OK ? transport_error_
                                               : MapSSLError(ssl_, ssl_error);
      LUMO_LOG(1, "tls read failed:{}, reason:{}", error,
               LastOpenSSLErrorText());
      ERR_clear_error();
      return error;
    }
    const int read = ReadFromTransport();
    if (read > 0) continue;
    if (read == 0) {
      BIO_shutdown_wr(network_bio_);
      continue;
    }
    return read;  // ERR_IO_PENDING or the transport's error
  }
}

int TLSStreamSocket::Impl::DoPayloadWrite() {
  if (transport_error_ != OK) return transport_error_;
  ERR_clear_error();
  const int rv = SSL_write(ssl_, user_write_buf_->data(), user_write_len_);
  FlushToTransport();
  // Success means that the bytes are encrypted and in the pair, not that they have been sent. If
  // the transport fails afterwards, a later operation reports it.
  if (rv > 0) return rv;
  const int ssl_error = SSL_get_error(ssl_, rv);
  if (ssl_error == SSL_ERROR_WANT_WRITE && transport_error_ == OK) {
    return ERR_IO_PENDING;  // retried when the transport drains the pair
  }
  const int error =
      transport_error_ != OK ? transport_error_ : MapSSLError(ssl_, ssl_error);
  LUMO_LOG(1, "tls write failed:{}, reason:{}", error, LastOpenSSLErrorText());
  ERR_clear_error();
  return error;
}

int TLSStreamSocket::Impl::ReadFromTransport() {
  // The order matters: an earlier error or end of stream is reported again without touching the
  // transport, and a read already in flight is waited for and not doubled.
  if (transport_error_ != OK) return transport_error_;
  if (transport_eof_) return 0;
  if (transport_read_pending_) return ERR_IO_PENDING;
  const size_t room = BIO_ctrl_get_write_guarantee(network_bio_);
  // A full pair means OpenSSL has unread bytes; it does not wait then.
  if (room == 0) return ERR_IO_PENDING;
  if (!transport_read_buf_) {
    transport_read_buf_ =
        std::make_shared<IOBufferWithSize>(kTransportReadSize);
  }
  // An empty pair allows a full 64 KiB read; with 40 KiB still unread in the 96 KiB pair, the read
  // is cut to 56 KiB.
  const int len =
      static_cast<int>(std::min(room, static_cast<size_t>(kTransportReadSize)));
  // Set before the call and cleared again if the read completes at once, in which case the
  // callback is not what delivers the result.
  transport_read_pending_ = true;
  const int rv = transport_->Read(transport_read_buf_, len, [this](int result) {
    OnTransportReadComplete(result);
  });
  if (rv == ERR_IO_PENDING) return rv;
  transport_read_pending_ = false;
  DidReadFromTransport(rv);
  return rv;
}

void TLSStreamSocket::Impl::DidReadFromTransport(int result) {
  if (result > 0) {
    // The read asked for no more than the pair had room for.
    BIO_write(network_bio_, transport_read_buf_->data(), result);
  } else if (result == 0) {
    transport_eof_ = true;
  } else if (transport_error_ == OK) {
    transport_error_ = result;
  }
}

void TLSStreamSocket::Impl::OnTransportReadComplete(int result) {
  transport_read_pending_ = false;
  DidReadFromTransport(result);
  // The loops in DoHandshake and DoPayloadRead do this themselves when a read returns 0 at once;
  // for a read that finished later, it has to happen here, before the retry.
  if (result == 0) BIO_shutdown_wr(network_bio_);
  OnTransportProgress();
}

void TLSStreamSocket::Impl::FlushToTransport() {
  // Moves everything out of the pair into a buffer of its own, which frees the pair for OpenSSL
  // while the transport is still sending. Up to 96 KiB can thus be in flight with another 96 KiB
  // waiting in the pair.
  while (!transport_write_pending_ && transport_error_ == OK &&
         !disconnected_) {
    const size_t pending = BIO_ctrl_pending(network_bio_);
    if (pending == 0) return;
    auto buf = std::make_shared<IOBufferWithSize>(pending);
    const int len =
        BIO_read(network_bio_, buf->data(), static_cast<int>(pending));
    if (len <= 0) return;
    transport_write_buf_ = std::make_shared<DrainableIOBuffer>(buf, len);
    // The transport may take less than it was offered. Of 1000 bytes with 600 accepted, the
    // remaining 400 are offered next; if that has to wait, OnTransportWriteComplete carries on
    // from there.
    while (transport_write_buf_->BytesRemaining() > 0) {
      transport_write_pending_ = true;
      const int rv = transport_->Write(
          transport_write_buf_, transport_write_buf_->BytesRemaining(),
          [this](int result) { OnTransportWriteComplete(result); });
      if (rv == ERR_IO_PENDING) return;
      transport_write_pending_ = false;
      if (rv < 0) {
        // Only recorded, since this method returns nothing. Callers look at transport_error_ after
        // the SSL call whose output they flushed.
        transport_error_ = rv;
        transport_write_buf_.reset();
        return;
      }
      transport_write_buf_->DidConsume(rv);
    }
    transport_write_buf_.reset();
  }
}

void TLSStreamSocket::Impl::OnTransportWriteComplete(int result) {
  transport_write_pending_ = false;
  if (result < 0) {
    if (transport_error_ == OK) transport_error_ = result;
    transport_write_buf_.reset();
  } else {
    transport_write_buf_->DidConsume(result);
    if (transport_write_buf_->BytesRemaining() > 0) {
      transport_write_pending_ = true;
      const int rv = transport_->Write(
          transport_write_buf_, transport_write_buf_->BytesRemaining(),
          [this](int r) { OnTransportWriteComplete(r); });
      if (rv == ERR_IO_PENDING) return;
      // A write that finishes at once is handled as if its callback had run. The return after it
      // matters: the inner call has already run OnTransportProgress, whose callbacks may have
      // destroyed this object.
      OnTransportWriteComplete(rv);
      return;
    }
    transport_write_buf_.reset();
    FlushToTransport();
  }
  // Reached after a failure too, so that operations waiting for the transport end with its error.
  OnTransportProgress();
}

void TLSStreamSocket::Impl::OnTransportProgress() {
  if (disconnected_) return;
  if (next_handshake_state_ != STATE_NONE) {
    const int rv = DoHandshakeLoop(OK);
    if (rv == ERR_IO_PENDING) return;
    // Moved to a local first, because running it may destroy the object that holds the member. No
    // read or write can be waiting at this stage, since both need a finished handshake.
    CompletionOnceCallback callback = std::move(connect_callback_);
    std::move(callback)(rv);  // may destroy this
    return;
  }
  const auto weak = weak_factory_.GetWeakProxy();
  if (user_read_buf_) {
    const int rv = DoPayloadRead();
    if (rv != ERR_IO_PENDING) {
      // Released before the callback runs, so that the callback can start the next Read() without
      // being refused as a second one.
      user_read_buf_.reset();
      CompletionOnceCallback callback = std::move(user_read_callback_);
      std::move(callback)(rv);
      // The weak proxy must be tested first, because reading disconnected_ on a destroyed object
      // would touch freed memory. After a Disconnect() from inside the callback, the waiting write
      // has been dropped as well.
      if (GetThisFromWeakProxy(weak) == nullptr || disconnected_) return;
    }
  }
  // A write waits for room in the pair; a transport failure ends it too.
  if (user_write_buf_ &&
      (transport_error_ != OK ||
       BIO_ctrl_get_write_guarantee(SSL_get_wbio(ssl_)) > 0)) {
    const int rv = DoPayloadWrite();
    if (rv != ERR_IO_PENDING) {
      user_write_buf_.reset();
      CompletionOnceCallback callback = std::move(user_write_callback_);
      // Nothing may follow this call, as it too may destroy the object.
      std::move(callback)(rv);
    }
  }
}

void TLSStreamSocket::Impl::Disconnect() {
  if (disconnected_) return;
  // With a transport write still in flight, FlushToTransport would send nothing, so no
  // close_notify is produced in that case.
  if (handshake_done_ && transport_error_ == OK && !transport_write_pending_) {
    // close_notify, if the transport takes it now: nothing may outlive the
    // socket to send it later.
    ERR_clear_error();
    // Called once, to send this side's close_notify; the peer's is not waited for.
    SSL_shutdown(ssl_);
    FlushToTransport();
  }
  ERR_clear_error();
  // Set after the flush above, which does nothing on a disconnected socket.
  disconnected_ = true;
  next_handshake_state_ = STATE_NONE;
  // Waiting operations are dropped without a report: their callbacks are destroyed, not run.
  connect_callback_ = nullptr;
  user_read_buf_.reset();
  user_read_callback_ = nullptr;
  user_write_buf_.reset();
  user_write_callback_ = nullptr;
  transport_->Disconnect();
}

// static
std::unique_ptr<TLSStreamSocket> TLSStreamSocket::CreateClient(
    std::unique_ptr<StreamSocket> transport, const HostPortPair& destination,
    std::shared_ptr<const TLSContext> context) {
  // The transport already belongs to this function, so refusing it here also destroys it.
  if (!transport || !context || context->impl().is_server) return nullptr;
  // A host the certificate check could read in a looser way than the
  // connection was made ("0177.0.0.1", ".example", a control byte) is
  // refused here.
  if (internal::ParseHostText(destination.host()).kind ==
      internal::HostTextKind::kInvalid) {
    LUMO_LOG(0, "tls destination host refused:{}",
             internal::HostTextForLog(destination.host()));
    return nullptr;
  }
  return std::unique_ptr<TLSStreamSocket>(
      new TLSStreamSocket(std::make_unique<Impl>(
          std::move(transport), std::move(context), destination.host())));
}

// static
std::unique_ptr<TLSStreamSocket> TLSStreamSocket::CreateServer(
    std::unique_ptr<StreamSocket> transport,
    std::shared_ptr<const TLSContext> context) {
  if (!transport || !context || !context->impl().is_server) return nullptr;
  // The empty host marks the server side, where there is no peer name to check or send.
  return std::unique_ptr<TLSStreamSocket>(new TLSStreamSocket(
      std::make_unique<Impl>(std::move(transport), std::move(context), "")));
}

TLSStreamSocket::TLSStreamSocket(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}

TLSStreamSocket::~TLSStreamSocket() = default;

int TLSStreamSocket::Connect(CompletionOnceCallback callback) {
  return impl_->Connect(std::move(callback));
}
bool TLSStreamSocket::IsConnected() const { return impl_->IsConnected(); }
void TLSStreamSocket::Disconnect() { impl_->Disconnect(); }
int TLSStreamSocket::GetPeerAddress(IPEndPoint* address) const {
  // Addresses are the transport's own, and can be asked for before the handshake as well.
  return impl_->transport()->GetPeerAddress(address);
}
int TLSStreamSocket::GetLocalAddress(IPEndPoint* address) const {
  return impl_->transport()->GetLocalAddress(address);
}
int TLSStreamSocket::Read(std::shared_ptr<IOBuffer> buf, int buf_len,
                          CompletionOnceCallback callback) {
  return impl_->Read(std::move(buf), buf_len, std::move(callback));
}
int TLSStreamSocket::Write(std::shared_ptr<IOBuffer> buf, int buf_len,
                           CompletionOnceCallback callback) {
  return impl_->Write(std::move(buf), buf_len, std::move(callback));
}
int TLSStreamSocket::SetReceiveBufferSize(int size) {
  // Applies to the transport alone; the in-memory pair keeps its fixed size.
  return impl_->transport()->SetReceiveBufferSize(size);
}
int TLSStreamSocket::SetSendBufferSize(int size) {
  return impl_->transport()->SetSendBufferSize(size);
}
std::string TLSStreamSocket::GetProtocolVersion() const {
  return impl_->GetProtocolVersion();
}

}  // namespace lumo
