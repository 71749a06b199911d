#ifndef LUMO_NET_TESTING_HEX_H_
#define LUMO_NET_TESTING_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumo {
namespace testing {

// "0102...": two lowercase hex digits per byte of the `n` bytes at `bytes`.
inline std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_HEX_H_
