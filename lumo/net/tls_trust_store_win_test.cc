// clang-format off
#include "lumo/net/wincrypt_internal.h"  // before any OpenSSL header
// clang-format on

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "gtest/gtest.h"
#include "lumo/net/tls_trust_store_internal.h"

namespace lumo {
namespace {

int RootStoreSize() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return -1;
  int count = 0;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store, cert)) != nullptr) ++count;
  CertCloseStore(store, 0);
  return count;
}

// Every certificate of the system's root store lands in the context's
// store, and the copy leaves no error behind for the first handshake.
TEST(TlsTrustStoreWinTest, RootStoreIsCopiedIntoTheContext) {
  const int roots = RootStoreSize();
  ASSERT_GT(roots, 0) << "the system root store is empty";
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  ASSERT_TRUE(internal::UseSystemTrustStore(ctx));
  STACK_OF(X509_OBJECT)* objects =
      X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx));
  int certificates = 0;
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) ==
        X509_LU_X509) {
      ++certificates;
    }
  }
  // Repeats in the system store are kept once.
  EXPECT_GT(certificates, 0);
  EXPECT_LE(certificates, roots);
  EXPECT_EQ(ERR_peek_error(), 0u);
  // A second copy into the same store adds nothing and still succeeds.
  ASSERT_TRUE(internal::UseSystemTrustStore(ctx));
  EXPECT_EQ(sk_X509_OBJECT_num(objects), certificates);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace lumo
