#ifndef LUMO_CRYPTO_SHA1_INTERNAL_H_
#define LUMO_CRYPTO_SHA1_INTERNAL_H_

#include <cstddef>
#include <cstdint>

#include "lumo/crypto/sha1.h"

namespace lumo::internal {

// The SHA-1 compression function over `count` consecutive 64-byte blocks,
// updating the five hash words in `hash`.

// Plain code; runs anywhere.
void Sha1BlocksPortable(uint32_t* hash, const uint8_t* blocks, size_t count);

// With the SHA instruction extensions; call only when CpuHasShaNi() is true.
void Sha1BlocksShaNi(uint32_t* hash, const uint8_t* blocks, size_t count);

// The fastest form this processor can run, chosen once.
Sha1BlockFunction ChooseSha1Blocks();

}  // namespace lumo::internal

#endif  // LUMO_CRYPTO_SHA1_INTERNAL_H_
