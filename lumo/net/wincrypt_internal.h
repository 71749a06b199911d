#ifndef LUMO_NET_WINCRYPT_INTERNAL_H_
#define LUMO_NET_WINCRYPT_INTERNAL_H_

// The Windows certificate store API, for code that uses OpenSSL too:
// wincrypt.h defines macros named as OpenSSL's types, which are undone here.
// Include it before any OpenSSL header. Windows only.

// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#undef X509_NAME
#undef X509_EXTENSIONS
#undef PKCS7_ISSUER_AND_SERIAL
#undef PKCS7_SIGNER_INFO
#undef OCSP_REQUEST
#undef OCSP_RESPONSE

#endif  // LUMO_NET_WINCRYPT_INTERNAL_H_
