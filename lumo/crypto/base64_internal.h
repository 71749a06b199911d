#ifndef LUMO_CRYPTO_BASE64_INTERNAL_H_
#define LUMO_CRYPTO_BASE64_INTERNAL_H_

#include <cstddef>
#include <cstdint>

namespace lumo::internal {

// The two forms of the decoder's inner loop, which turns full groups of four
// alphabet characters into three bytes each. Both store one scratch byte
// after the last group's three, so `dst` needs 3 * groups + 1 bytes. What
// they store for a group holding a character outside the alphabet is
// unspecified; the caller discards it.

// Decodes all `groups`; returns false when any character is outside the
// alphabet.
bool Base64DecodeGroupsPortable(const uint8_t* src, size_t groups, char* dst);

// Sixteen characters at a time with SSSE3; call only when CpuHasSsse3() is
// true. Decodes a multiple of four groups, always leaving at least two (so
// that its 16-byte stores stay in bounds), and returns how many it did;
// sets `*valid` to whether all of their characters were in the alphabet.
size_t Base64DecodeGroupsSsse3(const uint8_t* src, size_t groups, char* dst,
                               bool* valid);

}  // namespace lumo::internal

#endif  // LUMO_CRYPTO_BASE64_INTERNAL_H_
