#ifndef LUMO_NET_IP_ADDRESS_H_
#define LUMO_NET_IP_ADDRESS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/base/export.h"

namespace lumo {

enum AddressFamily : int32_t {
  ADDRESS_FAMILY_UNSPECIFIED = 0,
  ADDRESS_FAMILY_IPV4 = 1,
  ADDRESS_FAMILY_IPV6 = 2,
};

// A byte vector of at most 16 bytes, stored inline: the bytes of an IP
// address. Bytes beyond size() are not meaningful and never compared. Counts
// above 16 are a caller error; they are cut to 16.
class LUMO_EXPORT IPAddressBytes {
 public:
  static constexpr size_t kCapacity = 16;

  IPAddressBytes() = default;
  IPAddressBytes(const uint8_t* data, size_t data_len) {
    Assign(data, data_len);
  }

  // Copies `data_len` bytes from `data` and makes them the contents.
  void Assign(const uint8_t* data, size_t data_len) {
    size_ = static_cast<uint8_t>(data_len < kCapacity ? data_len : kCapacity);
    if (size_ > 0) std::memcpy(bytes_.data(), data, size_);
  }
  // Sets the size only; the bytes are left as they are.
  void Resize(size_t size) {
    size_ = static_cast<uint8_t>(size < kCapacity ? size : kCapacity);
  }
  void push_back(uint8_t value) {
    if (size_ < kCapacity) bytes_[size_++] = value;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  uint8_t* begin() { return bytes_.data(); }
  const uint8_t* begin() const { return bytes_.data(); }
  uint8_t* end() { return bytes_.data() + size_; }
  const uint8_t* end() const { return bytes_.data() + size_; }
  uint8_t& back() { return bytes_[size_ - 1]; }
  const uint8_t& back() const { return bytes_[size_ - 1]; }
  uint8_t& operator[](size_t pos) { return bytes_[pos]; }
  const uint8_t& operator[](size_t pos) const { return bytes_[pos]; }

  // Equal sizes and equal bytes.
  bool operator==(const IPAddressBytes& other) const;
  bool operator!=(const IPAddressBytes& other) const {
    return !(*this == other);
  }
  // The smaller size first; equal sizes compare their bytes as unsigned
  // values, lexicographically.
  bool operator<(const IPAddressBytes& other) const;

 private:
  // Zero-filled so that reading past size() is harmless.
  std::array<uint8_t, kCapacity> bytes_{};
  uint8_t size_ = 0;
};

// An IPv4 (4 bytes) or IPv6 (16 bytes) address in network byte order, or
// empty (0 bytes). Other sizes are not addresses: IsValid() is false. A plain
// value type; thread-safe as far as any value is.
class LUMO_EXPORT IPAddress {
 public:
  static constexpr size_t kIPv4AddressSize = 4;
  static constexpr size_t kIPv6AddressSize = 16;

  // The empty address.
  IPAddress();
  explicit IPAddress(const IPAddressBytes& address);
  // Copies `address_len` (at most 16) bytes.
  IPAddress(const uint8_t* address, size_t address_len);
  // An IPv4 address, most significant byte first.
  IPAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);
  // An IPv6 address, most significant byte first.
  IPAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
            uint8_t b5, uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9,
            uint8_t b10, uint8_t b11, uint8_t b12, uint8_t b13, uint8_t b14,
            uint8_t b15);

  // `num_zero_bytes` (at most 16) zero bytes.
  static IPAddress AllZeros(size_t num_zero_bytes);
  static IPAddress IPv4AllZeros();
  static IPAddress IPv6AllZeros();
  // 127.0.0.1 and ::1.
  static IPAddress IPv4Localhost();
  static IPAddress IPv6Localhost();

  bool IsIPv4() const { return ip_address_.size() == kIPv4AddressSize; }
  bool IsIPv6() const { return ip_address_.size() == kIPv6AddressSize; }
  bool IsValid() const { return IsIPv4() || IsIPv6(); }
  bool empty() const { return ip_address_.empty(); }
  size_t size() const { return ip_address_.size(); }

  // Not empty, and every byte 0.
  bool IsZero() const;
  // 127.0.0.0/8 or ::1. An IPv4-mapped 127.x address is not loopback.
  bool IsLoopback() const;
  // 169.254.0.0/16 (plain or IPv4-mapped) or fe80::/10.
  bool IsLinkLocal() const;
  // IPv6 starting with the 12 bytes 00..00 ff ff.
  bool IsIPv4MappedIPv6() const;
  // IPv4: outside every reserved range (private, loopback, link-local,
  // documentation, multicast, ...). IPv6: inside 2000::/3 or ff00::/8, or
  // IPv4-mapped with a routable IPv4 part. Anything that is not an IPv4 or
  // IPv6 address (the empty address too) gives true.
  bool IsPubliclyRoutable() const;

  // "a.b.c.d" for IPv4, the compressed form for IPv6 (see address_text.h),
  // the empty string for anything else.
  std::string ToString() const;

  // Parses `ip_literal`: IPv6 text when it holds a ":", else dotted-quad
  // IPv4. Returns false and makes the address empty when it does not parse
  // (text holding a NUL character never does).
  bool AssignFromIPLiteral(std::string_view ip_literal);

  const IPAddressBytes& bytes() const { return ip_address_; }
  IPAddressBytes& bytes() { return ip_address_; }
  std::vector<uint8_t> CopyBytesToVector() const;

  bool operator==(const IPAddress& that) const {
    return ip_address_ == that.ip_address_;
  }
  bool operator!=(const IPAddress& that) const {
    return ip_address_ != that.ip_address_;
  }
  // Shorter addresses first, then byte order.
  bool operator<(const IPAddress& that) const {
    return ip_address_ < that.ip_address_;
  }

 private:
  IPAddressBytes ip_address_;
};

// The address text followed by ":port", with IPv6 in brackets
// ("[::1]:443", "10.0.0.1:80"); the empty string for an address without text.
LUMO_EXPORT std::string IPAddressToStringWithPort(const IPAddress& address,
                                                  uint16_t port);

// The raw address bytes as a string of 4 or 16 characters (empty for the
// empty address).
LUMO_EXPORT std::string IPAddressToPackedString(const IPAddress& address);

// 1.2.3.4 -> ::ffff:1.2.3.4. `address` must be IPv4.
LUMO_EXPORT IPAddress ConvertIPv4ToIPv4MappedIPv6(const IPAddress& address);
// ::ffff:1.2.3.4 -> 1.2.3.4. `address` must be IPv4-mapped IPv6.
LUMO_EXPORT IPAddress ConvertIPv4MappedIPv6ToIPv4(const IPAddress& address);

// True when the first `prefix_length_in_bits` bits of `ip_address` equal
// those of `ip_prefix`. An IPv4 address and an IPv6 prefix (or the other way
// round) are compared in the IPv4-mapped form. A bit count beyond the
// prefix's size gives false.
LUMO_EXPORT bool IPAddressMatchesPrefix(const IPAddress& ip_address,
                                        const IPAddress& ip_prefix,
                                        size_t prefix_length_in_bits);

// Parses "address/bits" (for example "10.0.0.0/8" or "::/128"): exactly one
// "/", a literal address before it and a decimal bit count after it of at
// most 32 (IPv4) or 128 (IPv6). Returns false on any other text; then
// `*prefix_length_in_bits` is untouched, while `*ip_address` may already
// hold the parsed address part.
LUMO_EXPORT bool ParseCIDRBlock(const std::string& cidr_literal,
                                IPAddress* ip_address,
                                size_t* prefix_length_in_bits);

// Parses the host part of a URL: "[IPv6]" or plain IPv4. Returns true only
// for those two shapes; `*ip_address` keeps what the literal parsed to even
// when the shape is wrong (so "::1" gives false with ::1 stored).
LUMO_EXPORT bool ParseURLHostnameToAddress(std::string_view hostname,
                                           IPAddress* ip_address);

// The number of leading bits in which `a1` and `a2` agree, counted over
// `a1`'s size. `a2` must be at least as long as `a1`.
LUMO_EXPORT size_t CommonPrefixLength(const IPAddress& a1, const IPAddress& a2);

// The number of leading one bits of `mask` (255.255.255.0 gives 24,
// 255.0.255.0 gives 8).
LUMO_EXPORT size_t MaskPrefixLength(const IPAddress& mask);

// True when `address` has at least N bytes and its first N equal `prefix`.
template <size_t N>
bool IPAddressStartsWith(const IPAddress& address, const uint8_t (&prefix)[N]) {
  if (address.size() < N) return false;
  return std::memcmp(address.bytes().data(), prefix, N) == 0;
}

// ADDRESS_FAMILY_IPV4, ADDRESS_FAMILY_IPV6, or ADDRESS_FAMILY_UNSPECIFIED for
// anything else.
LUMO_EXPORT AddressFamily GetAddressFamily(const IPAddress& address);

// The platform's AF_INET / AF_INET6 / AF_UNSPEC (also for unknown values).
LUMO_EXPORT int ConvertAddressFamily(AddressFamily address_family);

// Prints 4 address bytes as "a.b.c.d" into `out` of `out_size` characters.
// Returns false (and writes nothing) when they do not fit.
LUMO_EXPORT bool IPv4AddressToString(const uint8_t* address, char* out,
                                     size_t out_size);
// Prints 16 address bytes in the compressed IPv6 form. Returns false when the
// text does not fit (46 characters always do).
LUMO_EXPORT bool IPv6AddressToString(const uint8_t* address, char* out,
                                     size_t out_size);

// Parse `text` into 4 or 16 bytes at `out`; `out` is untouched on failure.
// Text holding a NUL character fails.
LUMO_EXPORT bool IPv4StringToAddress(std::string_view text, uint8_t* out);
LUMO_EXPORT bool IPv6StringToAddress(std::string_view text, uint8_t* out);

}  // namespace lumo

#endif  // LUMO_NET_IP_ADDRESS_H_
