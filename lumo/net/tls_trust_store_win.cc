// clang-format off
#include "lumo/net/wincrypt_internal.h"  // before any OpenSSL header
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lumo/net/tls_trust_store_internal.h"

namespace lumo::internal {

// OpenSSL cannot read the Windows certificate store itself: every
// certificate of the "ROOT" store is parsed and added to the context's
// store. One that does not parse, or is in the store already, is skipped.
bool UseSystemTrustStore(SSL_CTX* ctx) {
  HCERTSTORE system_store = CertOpenSystemStoreW(0, L"ROOT");
  if (system_store == nullptr) return false;
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(system_store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 =
        d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;
    X509_STORE_add_cert(store, x509);
    X509_free(x509);
  }
  CertCloseStore(system_store, 0);
  // A refused duplicate leaves an entry in the thread's error queue, which a
  // later handshake must not mistake for its own.
  ERR_clear_error();
  return true;
}

}  // namespace lumo::internal
