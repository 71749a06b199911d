/*
 * Leaves finding the trust anchors to OpenSSL itself.
 */
#include <openssl/ssl.h>

#include "lumo/net/tls_trust_store_internal.h"

namespace lumo::internal {

bool UseSystemTrustStore(SSL_CTX* ctx) {
  // A missing default file or folder still yields 1.
  return SSL_CTX_set_default_verify_paths(ctx) == 1;
}

}  // namespace lumo::internal
