#ifndef LUMO_VALUES_BYTE_ORDER_H_
#define LUMO_VALUES_BYTE_ORDER_H_

#include <bit>
#include <cstdint>

// Byte-order selection for the binary encoder and decoder, and the functions
// that swap bytes or convert between host and network (big-endian) order.
// All of them are pure; any thread may call them.
namespace lumo {

// The order in which a multi-byte number is written or read. Any value other
// than kBigEndian is treated as kLittleEndian.
enum class ByteOrder : int {
  kBigEndian = 0,     // most significant byte first (network order)
  kLittleEndian = 1,  // least significant byte first
};

// GCC and Clang have constexpr builtins for the swaps; elsewhere (MSVC) the
// shifts below, which optimizers turn into the same instruction.
#if defined(__GNUC__) || defined(__clang__)
constexpr uint16_t ByteSwap(uint16_t x) { return __builtin_bswap16(x); }
constexpr uint32_t ByteSwap(uint32_t x) { return __builtin_bswap32(x); }
constexpr uint64_t ByteSwap(uint64_t x) { return __builtin_bswap64(x); }
#else
constexpr uint16_t ByteSwap(uint16_t x) {
  return static_cast<uint16_t>((x >> 8) | (x << 8));
}
constexpr uint32_t ByteSwap(uint32_t x) {
  return (x >> 24) | ((x >> 8) & 0x0000FF00u) | ((x << 8) & 0x00FF0000u) |
         (x << 24);
}
constexpr uint64_t ByteSwap(uint64_t x) {
  return (static_cast<uint64_t>(ByteSwap(static_cast<uint32_t>(x))) << 32) |
         ByteSwap(static_cast<uint32_t>(x >> 32));
}
#endif

// Reverses the bytes of a pointer-sized unsigned integer.
constexpr uintptr_t ByteSwapUintPtrT(uintptr_t x) {
  static_assert(sizeof(uintptr_t) == 4 || sizeof(uintptr_t) == 8);
  if constexpr (sizeof(uintptr_t) == 8) {
    return static_cast<uintptr_t>(ByteSwap(static_cast<uint64_t>(x)));
  } else {
    return static_cast<uintptr_t>(ByteSwap(static_cast<uint32_t>(x)));
  }
}

namespace internal {

template <typename T>
constexpr T ToOrder(T x, std::endian order) {
  return std::endian::native == order ? x : ByteSwap(x);
}

}  // namespace internal

// Host order to little-endian (the identity on little-endian hosts).
constexpr uint16_t ByteSwapToLE16(uint16_t x) {
  return internal::ToOrder(x, std::endian::little);
}
constexpr uint32_t ByteSwapToLE32(uint32_t x) {
  return internal::ToOrder(x, std::endian::little);
}
constexpr uint64_t ByteSwapToLE64(uint64_t x) {
  return internal::ToOrder(x, std::endian::little);
}

// Host order to network order.
constexpr uint16_t HostToNet16(uint16_t x) {
  return internal::ToOrder(x, std::endian::big);
}
constexpr uint32_t HostToNet32(uint32_t x) {
  return internal::ToOrder(x, std::endian::big);
}
constexpr uint64_t HostToNet64(uint64_t x) {
  return internal::ToOrder(x, std::endian::big);
}

// Network order to host order.
constexpr uint16_t NetToHost16(uint16_t x) {
  return internal::ToOrder(x, std::endian::big);
}
constexpr uint32_t NetToHost32(uint32_t x) {
  return internal::ToOrder(x, std::endian::big);
}
constexpr uint64_t NetToHost64(uint64_t x) {
  return internal::ToOrder(x, std::endian::big);
}

}  // namespace lumo

#endif  // LUMO_VALUES_BYTE_ORDER_H_
