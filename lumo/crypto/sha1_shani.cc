#include <utility>

#include "lumo/crypto/sha1_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace lumo::internal {
namespace {

// The SHA instructions work on four rounds at a time. The state A..D sits in
// one register with A in the top lane, and E in the top lane of another. The
// schedule is kept as four registers of four words each (the oldest word in
// the top lane), a ring in which group g overwrites group g - 4.

// Rounds 4g .. 4g+3 for g = 1..19; `prev` holds A..D as they were before the
// previous group, whose A (rotated) is this group's E.
template <int G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void Sha1Group(
    __m128i& abcd, __m128i& prev, __m128i* msg) {
  if constexpr (G >= 4) {
    // W[t] = rol1(W[t-3] ^ W[t-8] ^ W[t-14] ^ W[t-16]) for the next four t.
    msg[G % 4] = _mm_sha1msg2_epu32(
        _mm_xor_si128(_mm_sha1msg1_epu32(msg[G % 4], msg[(G + 1) % 4]),
                      msg[(G + 2) % 4]),
        msg[(G + 3) % 4]);
  }
  const __m128i e = _mm_sha1nexte_epu32(prev, msg[G % 4]);
  prev = abcd;
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
}

template <int... G>
__attribute__((target("sha,sse4.1"), always_inline)) inline void Sha1Groups(
    std::integer_sequence<int, G...>, __m128i& abcd, __m128i& prev,
    __m128i* msg) {
  (Sha1Group<G + 1>(abcd, prev, msg), ...);
}

}  // namespace

__attribute__((target("sha,sse4.1"))) void Sha1BlocksShaNi(
    uint32_t* hash, const uint8_t* blocks, size_t count) {
  // Reverses all 16 bytes: big-endian words become native ones, and the
  // first word lands in the top lane.
  const __m128i reverse_bytes =
      _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(hash)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(hash[4]), 0, 0, 0);

  for (; count > 0; --count, blocks += 64) {
    const __m128i abcd_start = abcd;
    const __m128i e_start = e0;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * i)),
          reverse_bytes);
    }
    // Rounds 0..3 take E straight from the state.
    __m128i prev = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, msg[0]), 0);
    Sha1Groups(std::make_integer_sequence<int, 19>(), abcd, prev, msg);
    e0 = _mm_sha1nexte_epu32(prev, e_start);
    abcd = _mm_add_epi32(abcd, abcd_start);
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(hash),
                   _mm_shuffle_epi32(abcd, 0x1B));
  hash[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace lumo::internal

#else

namespace lumo::internal {

// Never chosen on processors without the SHA extensions.
void Sha1BlocksShaNi(uint32_t* hash, const uint8_t* blocks, size_t count) {
  Sha1BlocksPortable(hash, blocks, count);
}

}  // namespace lumo::internal

#endif
