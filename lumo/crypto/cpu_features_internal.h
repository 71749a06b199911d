#ifndef LUMO_CRYPTO_CPU_FEATURES_INTERNAL_H_
#define LUMO_CRYPTO_CPU_FEATURES_INTERNAL_H_

namespace lumo::internal {

// Instruction-set extensions the crypto code can use when the processor has
// them. Each answer is looked up once, on first call, and is safe to ask from
// any thread. On processors other than x86 every answer is false.

// SSSE3 (byte shuffle, PSHUFB).
bool CpuHasSsse3();

// The SHA extensions together with SSE4.1, everything the SHA-1 rounds use.
bool CpuHasShaNi();

}  // namespace lumo::internal

#endif  // LUMO_CRYPTO_CPU_FEATURES_INTERNAL_H_
