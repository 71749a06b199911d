#ifndef LUMO_CRYPTO_TEA_INTERNAL_H_
#define LUMO_CRYPTO_TEA_INTERNAL_H_

#include <cstdint>

namespace lumo::internal {

// The Tiny Encryption Algorithm with 16 cycles (half the usual 32), on 8-byte
// blocks read as two big-endian 32-bit words and a 16-byte key read as four
// big-endian words. Stateless; any thread.

inline constexpr uint32_t kTeaDelta = 0x9E3779B9u;
inline constexpr int kTeaCycles = 16;
// The running sum after all cycles, where decryption starts.
inline constexpr uint32_t kTeaFinalSum =
    static_cast<uint32_t>(kTeaDelta * kTeaCycles);

struct TeaKey {
  uint32_t k[4];
};

// Reads the four key words from the first 16 bytes of `key`; later bytes are
// never looked at. Two forms that give the same words: a plain byte-swap
// loop, and a single SSSE3 byte shuffle. `LoadTeaKey` picks the shuffle when
// the processor has it. `LoadTeaKeyShuffle` may only be called when
// CpuHasSsse3() is true (on other processors it is the plain loop).
TeaKey LoadTeaKeyPortable(const uint8_t* key);
TeaKey LoadTeaKeyShuffle(const uint8_t* key);
TeaKey LoadTeaKey(const uint8_t* key);

inline void TeaEncryptWords(uint32_t& y, uint32_t& z, const TeaKey& key) {
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t sum = 0;
  for (int i = 0; i < kTeaCycles; ++i) {
    sum += kTeaDelta;
    y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    z += ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
  }
}

inline void TeaDecryptWords(uint32_t& y, uint32_t& z, const TeaKey& key) {
  const uint32_t k0 = key.k[0], k1 = key.k[1], k2 = key.k[2], k3 = key.k[3];
  uint32_t sum = kTeaFinalSum;
  for (int i = 0; i < kTeaCycles; ++i) {
    z -= ((y << 4) + k2) ^ (y + sum) ^ ((y >> 5) + k3);
    y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
    sum -= kTeaDelta;
  }
}

inline uint32_t LoadBigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) |
         (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void StoreBigEndian32(uint32_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// Enciphers (deciphers) the 8 bytes at `in` into `out` with the first 16
// bytes of `key`. `in` and `out` may be the same block.
void TeaEncryptBlock(const uint8_t* in, const uint8_t* key, uint8_t* out);
void TeaDecryptBlock(const uint8_t* in, const uint8_t* key, uint8_t* out);

}  // namespace lumo::internal

#endif  // LUMO_CRYPTO_TEA_INTERNAL_H_
