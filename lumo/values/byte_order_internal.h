#ifndef LUMO_VALUES_BYTE_ORDER_INTERNAL_H_
#define LUMO_VALUES_BYTE_ORDER_INTERNAL_H_

#include <bit>
#include <cstdint>
#include <cstring>

#include "lumo/values/byte_order.h"

namespace lumo::internal {

// Converts between host order and `order`; the conversion is its own
// inverse, so encoder and decoder share it. Any order other than kBigEndian
// means little-endian.
template <typename T>
constexpr T ConvertByteOrder(T x, ByteOrder order) {
  if constexpr (sizeof(T) == 1) {
    return x;
  } else {
    const std::endian wanted =
        order == ByteOrder::kBigEndian ? std::endian::big : std::endian::little;
    return ToOrder(x, wanted);
  }
}

// Reads a T from possibly unaligned memory.
template <typename T>
T LoadUnaligned(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

}  // namespace lumo::internal

#endif  // LUMO_VALUES_BYTE_ORDER_INTERNAL_H_
