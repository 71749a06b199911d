#ifndef LUMO_NET_TESTING_BIG_ENDIAN_FRAMING_H_
#define LUMO_NET_TESTING_BIG_ENDIAN_FRAMING_H_

#include "absl/types/span.h"

namespace lumo {
namespace testing {

// The framing the packet socket tests use: every packet starts with its
// total length (head included) as a big-endian 32-bit number.
inline constexpr unsigned int kBigEndianHeadLen = 4;

// The packet length callback for that framing: false until the whole head
// is there, then the total length in `len`.
inline bool BigEndianLength(absl::Span<const unsigned char> head,
                            unsigned int& len) {
  if (head.size() < kBigEndianHeadLen) return false;
  len = (static_cast<unsigned int>(head[0]) << 24) |
        (static_cast<unsigned int>(head[1]) << 16) |
        (static_cast<unsigned int>(head[2]) << 8) | head[3];
  return true;
}

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_BIG_ENDIAN_FRAMING_H_
