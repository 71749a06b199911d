#include "lumo/base/atomic_sequence.h"

namespace lumo {

int AtomicSequence::GetNext() {
  // Atomic integer arithmetic wraps, so the largest int is followed by the
  // smallest.
  return next_.fetch_add(1, std::memory_order_seq_cst);
}

}  // namespace lumo
