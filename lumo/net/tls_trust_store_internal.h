#ifndef LUMO_NET_TLS_TRUST_STORE_INTERNAL_H_
#define LUMO_NET_TLS_TRUST_STORE_INTERNAL_H_

#include <openssl/ssl.h>

namespace lumo::internal {

// Makes the system's trust anchors those of `ctx`: OpenSSL's default
// certificate folders and files, or on Windows the certificates of the
// system's "ROOT" store copied into the context's store. Returns whether the
// system store could be used. Implemented by the platform file.
bool UseSystemTrustStore(SSL_CTX* ctx);

}  // namespace lumo::internal

#endif  // LUMO_NET_TLS_TRUST_STORE_INTERNAL_H_
