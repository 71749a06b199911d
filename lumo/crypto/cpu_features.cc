/*
 * Probes the processor once for instruction-set extensions and answers queries from the cached
 * struct. The first query runs CPUID through a function-local static, which C++ initialises once
 * even with concurrent callers; in builds without the x86 macro the flags keep their false
 * defaults.
 */
#include "lumo/crypto/cpu_features_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define LUMO_CRYPTO_X86 1
#endif

namespace lumo::internal {
namespace {

struct CpuFeatures {
  bool ssse3 = false;
  bool sse41 = false;
  bool sha = false;
};

CpuFeatures DetectCpuFeatures() {
  CpuFeatures features;
#if defined(LUMO_CRYPTO_X86)
  unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
    features.ssse3 = (ecx & (1u << 9)) != 0;
    features.sse41 = (ecx & (1u << 19)) != 0;
  }
  // This call overwrites the four register variables, so the leaf 1 bits must already be
  // extracted. If the leaf is unsupported it returns 0 and sha stays false.
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) {
    features.sha = (ebx & (1u << 29)) != 0;
  }
#endif
  return features;
}

const CpuFeatures& Features() {
  static const CpuFeatures features = DetectCpuFeatures();
  return features;
}

}  // namespace

bool CpuHasSsse3() { return Features().ssse3; }

bool CpuHasShaNi() {
  const CpuFeatures& f = Features();
  return f.sha && f.sse41 && f.ssse3;
}

}  // namespace lumo::internal
