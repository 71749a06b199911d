#ifndef LUMO_CRYPTO_BASE64_H_
#define LUMO_CRYPTO_BASE64_H_

#include <cstdint>
#include <string>

#include "lumo/base/export.h"

// Base64 (RFC 4648) with the standard alphabet (A-Z a-z 0-9 + /) and "="
// padding, without line breaks. The functions have no shared state and may be
// called from any thread.

namespace lumo {

// The Base64 text of `data[0, length)`: 4 * ceil(length / 3) characters,
// ending in one or two "=" when `length` is not a multiple of 3.
LUMO_EXPORT std::string Base64Encode(const uint8_t* data, unsigned int length);

// As above, replacing the contents of `*out` with the text.
LUMO_EXPORT void Base64Encode(const uint8_t* data, unsigned int length,
                              std::string* out);

// Decodes `text[0, length)` strictly: the length must be a multiple of 4
// (an empty text decodes to nothing), at most two "=" may end it, and every
// other character must be in the standard alphabet, so white space, line
// breaks and the URL-safe "-" and "_" are refused. Leftover low bits of a
// final partial group are ignored. Returns true and replaces `*out` with the
// bytes on success; returns false and leaves `*out` unchanged on failure.
LUMO_EXPORT bool Base64Decode(const uint8_t* text, unsigned int length,
                              std::string* out);

}  // namespace lumo

#endif  // LUMO_CRYPTO_BASE64_H_
