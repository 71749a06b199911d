#ifndef LUMO_BASE_ITOA_H_
#define LUMO_BASE_ITOA_H_

#include <string>
#include <type_traits>

namespace lumo {

// Writes `value` in `base` (2..36) into `*out`: digits 0-9 then upper-case
// A-Z, most significant first, no leading zeros, a leading "-" for negative
// values. Returns false and leaves `*out` empty when `base` is out of range.
// Thread-safe.
template <typename T>
bool Itoa(T value, int base, std::string* out) {
  static_assert(std::is_integral_v<T>, "Itoa takes an integer");
  out->clear();
  if (base < 2 || base > 36) return false;
  if (value == 0) {
    out->push_back('0');
    return true;
  }
  using U = std::make_unsigned_t<T>;
  // The magnitude is taken in the unsigned type so the most negative value
  // has one too.
  U magnitude = static_cast<U>(value);
  bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    if (value < 0) {
      negative = true;
      magnitude = static_cast<U>(U{0} - magnitude);
    }
  }
  char digits[sizeof(T) * 8 + 1];
  int n = 0;
  const U radix = static_cast<U>(base);
  while (magnitude != 0) {
    const int d = static_cast<int>(magnitude % radix);
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'A' + (d - 10));
    magnitude /= radix;
  }
  if (negative) out->push_back('-');
  while (n > 0) out->push_back(digits[--n]);
  return true;
}

}  // namespace lumo

#endif  // LUMO_BASE_ITOA_H_
