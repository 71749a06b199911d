#ifndef LUMO_CRYPTO_MD5_H_
#define LUMO_CRYPTO_MD5_H_

#include <cstdint>
#include <string>

#include "lumo/base/export.h"

// MD5 message digests (RFC 1321). MD5 is broken as a cryptographic hash; it
// is here for checksums and for protocols that still name it. The functions
// have no shared state; a context is used by one thread at a time.

namespace lumo {

// A digest in standard byte order.
struct MD5Digest {
  uint8_t a[16];
};

// The running state of one computation: four state words, the message length
// in bits as two 32-bit words (low first) and a 64-byte block buffer. The
// caller allocates it; only the functions below look inside. It needs no
// particular alignment.
using MD5Context = char[88];

// Starts a computation: the standard initial state and a zero length.
LUMO_EXPORT void MD5Init(MD5Context* context);

// Feeds `data[0, length)`. May be called any number of times between
// MD5Init and MD5Final.
LUMO_EXPORT void MD5Update(MD5Context* context, const uint8_t* data,
                           unsigned int length);

// Pads the message, writes its digest to `*digest` and clears all 88 bytes
// of `*context`.
LUMO_EXPORT void MD5Final(MD5Digest* digest, MD5Context* context);

// The digest of `data[0, length)` in one call.
LUMO_EXPORT void MD5Sum(const void* data, unsigned int length,
                        MD5Digest* digest);

// The digest as 32 lower-case hexadecimal digits, high nibble first.
LUMO_EXPORT std::string MD5DigestToBase16(const MD5Digest& digest);

// The lower-case hexadecimal digest of the bytes of `str` (any length).
LUMO_EXPORT std::string MD5String(const std::string& str);

// The lower-case hexadecimal digest of `data[0, length)`.
LUMO_EXPORT std::string MD5String(const char* data, unsigned int length);

}  // namespace lumo

#endif  // LUMO_CRYPTO_MD5_H_
