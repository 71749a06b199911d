#ifndef LUMO_BASE_ATOMIC_SEQUENCE_H_
#define LUMO_BASE_ATOMIC_SEQUENCE_H_

#include <atomic>

#include "lumo/base/export.h"

namespace lumo {

// A counter handing out consecutive ints. Thread-safe: any thread may call
// GetNext() at any time; every call gets a distinct value until the counter
// wraps.
class LUMO_EXPORT AtomicSequence {
 public:
  AtomicSequence() = default;
  explicit AtomicSequence(int start) : next_(start) {}

  AtomicSequence(const AtomicSequence&) = delete;
  AtomicSequence& operator=(const AtomicSequence&) = delete;

  // Returns the next value and advances by one (one sequentially consistent
  // fetch-and-add). After the largest int comes the smallest.
  int GetNext();

 private:
  std::atomic<int> next_{0};
};

}  // namespace lumo

#endif  // LUMO_BASE_ATOMIC_SEQUENCE_H_
