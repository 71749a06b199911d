/*
 * Reads its own return address; inlining would yield an outer caller's.
 */
#include "lumo/base/system_util.h"

namespace lumo {

__attribute__((noinline)) const void* GetProgramCounter() {
  return __builtin_extract_return_addr(__builtin_return_address(0));
}

}  // namespace lumo
