/*
 * Applies the cipher to single 8-byte blocks: each call loads the key afresh, reads two big-endian
 * words, runs the rounds and stores the words back. Key loading uses the byte loop or the shuffle,
 * depending on a processor check made once. That cached choice is the only state kept between
 * calls.
 */
#include "lumo/crypto/cpu_features_internal.h"
#include "lumo/crypto/tea_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define LUMO_CRYPTO_X86 1
#endif

namespace lumo::internal {

TeaKey LoadTeaKeyPortable(const uint8_t* key) {
  TeaKey words;
  for (int i = 0; i < 4; ++i) words.k[i] = LoadBigEndian32(key + 4 * i);
  return words;
}

#if defined(LUMO_CRYPTO_X86)
// The attribute enables SSSE3 for this function without requiring it of the rest of the file.
__attribute__((target("ssse3"))) TeaKey LoadTeaKeyShuffle(const uint8_t* key) {
  // Reverses the bytes inside each 32-bit lane, turning the four big-endian
  // words into native (little-endian) ones in one instruction.
  const __m128i swap_lanes =
      _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  // `_mm_set_epi8` lists bytes from 15 down to 0, so the trailing 0, 1, 2, 3 make result byte 0
  // come from key byte 3.
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  TeaKey words;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(words.k),
                   _mm_shuffle_epi8(raw, swap_lanes));
  return words;
}
#else
TeaKey LoadTeaKeyShuffle(const uint8_t* key) { return LoadTeaKeyPortable(key); }
#endif

TeaKey LoadTeaKey(const uint8_t* key) {
  static const bool use_shuffle = CpuHasSsse3();
  return use_shuffle ? LoadTeaKeyShuffle(key) : LoadTeaKeyPortable(key);
}

void TeaEncryptBlock(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  const TeaKey words = LoadTeaKey(key);
  // Both words are read before anything is stored, which lets `in` and `out` be the same block.
  uint32_t y = LoadBigEndian32(in);
  uint32_t z = LoadBigEndian32(in + 4);
  TeaEncryptWords(y, z, words);
  StoreBigEndian32(y, out);
  StoreBigEndian32(z, out + 4);
}

void TeaDecryptBlock(const uint8_t* in, const uint8_t* key, uint8_t* out) {
  const TeaKey words = LoadTeaKey(key);
  uint32_t y = LoadBigEndian32(in);
  uint32_t z = LoadBigEndian32(in + 4);
  TeaDecryptWords(y, z, words);
  StoreBigEndian32(y, out);
  StoreBigEndian32(z, out + 4);
}

}  // namespace lumo::internal
