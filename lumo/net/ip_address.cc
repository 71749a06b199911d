/*
 * Implements IP addresses as a run of bytes whose length alone tells the kind: 4 for IPv4, 16 for
 * IPv6, and empty after a failed parse. Text goes in and out through the string helpers at the
 * end, which adapt string_view to parsers that need a terminated string. Range checks such as
 * IsPubliclyRoutable() go through IPAddressMatchesPrefix(), which lifts an IPv4 operand into its
 * IPv4-mapped IPv6 form when the two sizes differ. The CIDR and URL host parsers build on
 * AssignFromIPLiteral() and add their own syntax rules.
 */
#include "lumo/net/ip_address.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "lumo/net/address_text.h"

namespace lumo {

namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address fills the last 4.
constexpr uint8_t kIPv4MappedPrefix[] = {0, 0, 0, 0, 0,    0,
                                         0, 0, 0, 0, 0xff, 0xff};

// Holds a range of either family. Bytes left out of an initializer are zero, so {0x20} with length
// 3 means 2000::/3, and an IPv4 entry uses just the first 4 bytes.
struct AddressRange {
  uint8_t address[16];
  size_t prefix_length_in_bits;
};

// IPv4 ranges that are not publicly routable.
constexpr AddressRange kReservedIPv4Ranges[] = {
    {{0, 0, 0, 0}, 8},     {{10, 0, 0, 0}, 8},      {{100, 64, 0, 0}, 10},
    {{127, 0, 0, 0}, 8},   {{169, 254, 0, 0}, 16},  {{172, 16, 0, 0}, 12},
    {{192, 0, 2, 0}, 24},  {{192, 88, 99, 0}, 24},  {{192, 168, 0, 0}, 16},
    {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24}, {{203, 0, 113, 0}, 24},
    {{224, 0, 0, 0}, 3},
};

// The IPv6 ranges that are publicly routable (global unicast, multicast).
constexpr AddressRange kPublicIPv6Ranges[] = {
    {{0x20}, 3},
    {{0xff}, 8},
};

bool InRanges(const IPAddress& address, const AddressRange* ranges,
              size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Cuts the stored prefix to the address's own size, so both sides always match in length and
    // no IPv4-mapped conversion takes place.
    const IPAddress prefix(ranges[i].address, address.size());
    if (IPAddressMatchesPrefix(address, prefix,
                               ranges[i].prefix_length_in_bits)) {
      return true;
    }
  }
  return false;
}

// Compares the first `bits` bits of two addresses of the same size.
bool SameSizeMatchesPrefix(const IPAddressBytes& address,
                           const IPAddressBytes& prefix, size_t bits) {
  // A prefix longer than the address matches nothing; this also keeps the memcmp below within both
  // arrays.
  if (bits > prefix.size() * 8) return false;
  const size_t whole_bytes = bits / 8;
  if (std::memcmp(address.data(), prefix.data(), whole_bytes) != 0) {
    return false;
  }
  const size_t rest = bits % 8;
  // Needed for more than speed: with a full-length prefix, whole_bytes equals the address size and
  // the byte read below would lie past the end.
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (address[whole_bytes] & mask) == (prefix[whole_bytes] & mask);
}

// A NUL-terminated copy of `text` in `*copy`; false when `text` itself holds
// a NUL, which would cut it short.
bool TerminatedCopy(std::string_view text, std::string* copy) {
  if (text.find('\0') != std::string_view::npos) return false;
  copy->assign(text.data(), text.size());
  return true;
}

}  // namespace

// IPAddressBytes ------------------------------------------------------------

bool IPAddressBytes::operator==(const IPAddressBytes& other) const {
  return size_ == other.size_ &&
         std::equal(begin(), end(), other.begin(), other.end());
}

bool IPAddressBytes::operator<(const IPAddressBytes& other) const {
  // Orders by length first, so every IPv4 address sorts before every IPv6 one, whatever their
  // bytes.
  if (size_ != other.size_) return size_ < other.size_;
  return std::lexicographical_compare(begin(), end(), other.begin(),
                                      other.end());
}

// IPAddress -----------------------------------------------------------------

IPAddress::IPAddress() = default;

IPAddress::IPAddress(const IPAddressBytes& address) : ip_address_(address) {}

IPAddress::IPAddress(const uint8_t* address, size_t address_len)
    : ip_address_(address, address_len) {}

IPAddress::IPAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
  const uint8_t bytes[] = {b0, b1, b2, b3};
  ip_address_.Assign(bytes, sizeof bytes);
}

IPAddress::IPAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4,
                     uint8_t b5, uint8_t b6, uint8_t b7, uint8_t b8, uint8_t b9,
                     uint8_t b10, uint8_t b11, uint8_t b12, uint8_t b13,
                     uint8_t b14, uint8_t b15) {
  const uint8_t bytes[] = {b0, b1, b2,  b3,  b4,  b5,  b6,  b7,
                           b8, b9, b10, b11, b12, b13, b14, b15};
  ip_address_.Assign(bytes, sizeof bytes);
}

IPAddress IPAddress::AllZeros(size_t num_zero_bytes) {
  static constexpr uint8_t kZeros[IPAddressBytes::kCapacity] = {};
  // Requests above the capacity are cut down to it, so the constructor never reads past kZeros.
  return IPAddress(kZeros, std::min(num_zero_bytes, sizeof kZeros));
}

IPAddress IPAddress::IPv4AllZeros() { return AllZeros(kIPv4AddressSize); }

IPAddress IPAddress::IPv6AllZeros() { return AllZeros(kIPv6AddressSize); }

IPAddress IPAddress::IPv4Localhost() { return IPAddress(127, 0, 0, 1); }

IPAddress IPAddress::IPv6Localhost() {
  return IPAddress(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1);
}

bool IPAddress::IsZero() const {
  // all_of() is true for an empty range, so without this an empty address would count as zero.
  if (empty()) return false;
  return std::all_of(ip_address_.begin(), ip_address_.end(),
                     [](uint8_t b) { return b == 0; });
}

bool IPAddress::IsLoopback() const {
  if (IsIPv4()) return ip_address_[0] == 127;
  if (IsIPv6()) {
    for (size_t i = 0; i + 1 < kIPv6AddressSize; ++i) {
      if (ip_address_[i] != 0) return false;
    }
    return ip_address_[15] == 1;
  }
  return false;
}

bool IPAddress::IsLinkLocal() const {
  if (IsIPv4()) return ip_address_[0] == 169 && ip_address_[1] == 254;
  // Must come before the plain IPv6 test, since a mapped address is IPv6 too and would be judged
  // by its leading zero bytes.
  if (IsIPv4MappedIPv6()) {
    return ip_address_[12] == 169 && ip_address_[13] == 254;
  }
  if (IsIPv6()) {
    // The mask compares the top 10 bits, fe80::/10, so the second byte may run from 0x80 to 0xbf.
    return ip_address_[0] == 0xfe && (ip_address_[1] & 0xc0) == 0x80;
  }
  return false;
}

bool IPAddress::IsIPv4MappedIPv6() const {
  return IsIPv6() && IPAddressStartsWith(*this, kIPv4MappedPrefix);
}

// The two families use opposite lists: IPv4 is routable unless listed as reserved, IPv6 only if
// listed as public. A mapped address is in neither public IPv6 range and so takes the verdict of
// the IPv4 address inside it. An address of any other size, even an empty one, returns true.
bool IPAddress::IsPubliclyRoutable() const {
  if (IsIPv4()) {
    return !InRanges(*this, kReservedIPv4Ranges,
                     std::size(kReservedIPv4Ranges));
  }
  if (IsIPv6()) {
    if (InRanges(*this, kPublicIPv6Ranges, std::size(kPublicIPv6Ranges))) {
      return true;
    }
    if (IsIPv4MappedIPv6()) {
      return ConvertIPv4MappedIPv6ToIPv4(*this).IsPubliclyRoutable();
    }
    return false;
  }
  return true;
}

std::string IPAddress::ToString() const {
  // Sized by the longest textual form; sizeof on the literal also counts the terminating NUL.
  char text[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"];
  bool printed = false;
  if (IsIPv4()) {
    printed = IPv4AddressToString(ip_address_.data(), text, sizeof text);
  } else if (IsIPv6()) {
    printed = IPv6AddressToString(ip_address_.data(), text, sizeof text);
  }
  return printed ? std::string(text) : std::string();
}

bool IPAddress::AssignFromIPLiteral(std::string_view ip_literal) {
  bool parsed;
  // A colon cannot occur in an IPv4 literal, so it decides the parser. Resize() comes first
  // because the parser writes straight into the byte storage.
  if (ip_literal.find(':') != std::string_view::npos) {
    ip_address_.Resize(kIPv6AddressSize);
    parsed = IPv6StringToAddress(ip_literal, ip_address_.data());
  } else {
    ip_address_.Resize(kIPv4AddressSize);
    parsed = IPv4StringToAddress(ip_literal, ip_address_.data());
  }
  // A failed parse leaves the address empty, so neither the old value nor half-written bytes
  // remain.
  if (!parsed) ip_address_.Resize(0);
  return parsed;
}

std::vector<uint8_t> IPAddress::CopyBytesToVector() const {
  return std::vector<uint8_t>(ip_address_.begin(), ip_address_.end());
}

// Free functions --------------------------------------------------------------

std::string IPAddressToStringWithPort(const IPAddress& address, uint16_t port) {
  const std::string text = address.ToString();
  if (text.empty()) return std::string();
  if (address.IsIPv6()) return absl::StrFormat("[%s]:%d", text, port);
  return absl::StrFormat("%s:%d", text, port);
}

// The result holds raw bytes in network order, not text, and may contain NULs, so its length must
// be taken from size().
std::string IPAddressToPackedString(const IPAddress& address) {
  return std::string(reinterpret_cast<const char*>(address.bytes().data()),
                     address.size());
}

// Expects a 4-byte address: the loop reads exactly 4 bytes to fill the 16 after the 12-byte
// prefix.
IPAddress ConvertIPv4ToIPv4MappedIPv6(const IPAddress& address) {
  IPAddressBytes bytes(kIPv4MappedPrefix, sizeof kIPv4MappedPrefix);
  for (size_t i = 0; i < IPAddress::kIPv4AddressSize; ++i) {
    bytes.push_back(address.bytes()[i]);
  }
  return IPAddress(bytes);
}

// Does not check its input. The caller must make sure the address is IPv4-mapped, as the last 4 of
// 16 bytes are taken as they are.
IPAddress ConvertIPv4MappedIPv6ToIPv4(const IPAddress& address) {
  return IPAddress(address.bytes().data() + sizeof kIPv4MappedPrefix,
                   IPAddress::kIPv4AddressSize);
}

bool IPAddressMatchesPrefix(const IPAddress& ip_address,
                            const IPAddress& ip_prefix,
                            size_t prefix_length_in_bits) {
  if (ip_address.size() == ip_prefix.size()) {
    return SameSizeMatchesPrefix(ip_address.bytes(), ip_prefix.bytes(),
                                 prefix_length_in_bits);
  }
  if (ip_address.IsIPv4() && ip_prefix.IsIPv6()) {
    return SameSizeMatchesPrefix(
        ConvertIPv4ToIPv4MappedIPv6(ip_address).bytes(), ip_prefix.bytes(),
        prefix_length_in_bits);
  }
  if (ip_address.IsIPv6() && ip_prefix.IsIPv4()) {
    return SameSizeMatchesPrefix(ip_address.bytes(),
                                 ConvertIPv4ToIPv4MappedIPv6(ip_prefix).bytes(),
                                 prefix_length_in_bits + 96);
  }
  // Sizes that no conversion can reconcile.
  return false;
}

// Accepts "address/bits" with exactly one slash. On failure *prefix_length_in_bits is untouched,
// but *ip_address may already have changed.
bool ParseCIDRBlock(const std::string& cidr_literal, IPAddress* ip_address,
                    size_t* prefix_length_in_bits) {
  const std::vector<absl::string_view> parts =
      absl::StrSplit(cidr_literal, '/');
  if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) return false;
  if (!ip_address->AssignFromIPLiteral(
          std::string_view(parts[0].data(), parts[0].size()))) {
    return false;
  }
  // SimpleAtoi alone would also take a sign or leading blanks.
  if (parts[1][0] < '0' || parts[1][0] > '9') return false;
  uint32_t bits;
  if (!absl::SimpleAtoi(parts[1], &bits)) return false;
  // The limit follows the family just parsed: 32 for IPv4, 128 for IPv6. A length of 0 is allowed
  // and matches every address of that family.
  if (bits > ip_address->size() * 8) return false;
  *prefix_length_in_bits = bits;
  return true;
}

bool ParseURLHostnameToAddress(std::string_view hostname,
                               IPAddress* ip_address) {
  if (hostname.size() >= 2 && hostname.front() == '[' &&
      hostname.back() == ']') {
    const std::string_view inside = hostname.substr(1, hostname.size() - 2);
    return ip_address->AssignFromIPLiteral(inside) && ip_address->IsIPv6();
  }
  return ip_address->AssignFromIPLiteral(hostname) && ip_address->IsIPv4();
}

// Both addresses must have the same size, as a1 alone bounds the loop. XOR leaves a 1 at each
// differing bit, so the leading zeros of the first non-zero byte are the bits still shared.
size_t CommonPrefixLength(const IPAddress& a1, const IPAddress& a2) {
  for (size_t i = 0; i < a1.size(); ++i) {
    const uint8_t diff = a1.bytes()[i] ^ a2.bytes()[i];
    if (diff != 0) return i * 8 + static_cast<size_t>(std::countl_zero(diff));
  }
  return a1.size() * 8;
}

size_t MaskPrefixLength(const IPAddress& mask) {
  IPAddressBytes all_ones;
  for (size_t i = 0; i < mask.size(); ++i) all_ones.push_back(0xff);
  return CommonPrefixLength(mask, IPAddress(all_ones));
}

AddressFamily GetAddressFamily(const IPAddress& address) {
  if (address.IsIPv4()) return ADDRESS_FAMILY_IPV4;
  if (address.IsIPv6()) return ADDRESS_FAMILY_IPV6;
  return ADDRESS_FAMILY_UNSPECIFIED;
}

// The helper reports success as 0, which becomes true here; the same holds for the three functions
// below.
bool IPv4AddressToString(const uint8_t* address, char* out, size_t out_size) {
  return inet_ntop4(address, out, out_size) == 0;
}

bool IPv6AddressToString(const uint8_t* address, char* out, size_t out_size) {
  return inet_ntop6(address, out, out_size) == 0;
}

// The parser stops at a NUL, so text with one inside is refused before it is called. `out` must
// have room for 4 bytes.
bool IPv4StringToAddress(std::string_view text, uint8_t* out) {
  std::string copy;
  return TerminatedCopy(text, &copy) && inet_pton4(copy.c_str(), out) == 0;
}

// Like the IPv4 version, but `out` must have room for 16 bytes.
bool IPv6StringToAddress(std::string_view text, uint8_t* out) {
  std::string copy;
  return TerminatedCopy(text, &copy) && inet_pton6(copy.c_str(), out) == 0;
}

}  // namespace lumo
