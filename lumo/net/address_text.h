#ifndef LUMO_NET_ADDRESS_TEXT_H_
#define LUMO_NET_ADDRESS_TEXT_H_

#include <cstddef>
#include <cstdint>

#include "lumo/base/export.h"

struct sockaddr_in;
struct sockaddr_in6;

namespace lumo {

// The library's own conversions between IP address text and address bytes.
// The platform's inet_pton/inet_ntop are never used: these acceptance rules
// are part of the library's contract, since addresses typed by users and
// sent by proxies pass through them. Every function returns 0 on success and
// a negative value on failure, leaves its output untouched on failure (the
// printers excepted, as noted), and is thread-safe.
//
// Parsing rules, dotted-quad IPv4:
//   - exactly four decimal octets of value 0..255 separated by single dots;
//     no blanks, signs, hexadecimal or other characters;
//   - an octet may carry at most two leading zeros ("007", "000" and "00255"
//     are accepted, "0000" and "0001" are not), and leading zeros never make
//     an octet octal ("010" is 10).
// Parsing rules, IPv6:
//   - up to eight groups of one to four hexadecimal digits (either case)
//     separated by ":", with at most one "::" standing for a run of zero
//     groups; a leading ":" must be part of "::", a trailing single ":" is
//     refused;
//   - the last 32 bits may be written as a dotted quad (IPv4 rules above);
//   - inet_pton6 itself accepts no zone suffix ("%eth0"); inet_pton drops it.
// Printing rules, IPv6: lowercase hexadecimal groups without leading zeros;
// the longest run of two or more zero groups (the first of equal runs) is
// written as "::"; dotted quads are never printed (::ffff:c0a8:101).

// Parses dotted-quad `src` (NUL-terminated) into the 4 bytes at `dst`.
LUMO_EXPORT int inet_pton4(const char* src, uint8_t* dst);

// Parses IPv6 text `src` (NUL-terminated) into the 16 bytes at `dst`.
LUMO_EXPORT int inet_pton6(const char* src, uint8_t* dst);

// Parses `src` as an address of family `af` (AF_INET: 4 bytes, AF_INET6: 16
// bytes written to `dst`). For AF_INET6 a zone suffix starting at the first
// "%" is dropped; the text before it must then be at most 45 characters.
// Null arguments and other families give -1.
LUMO_EXPORT int inet_pton(int af, const char* src, void* dst);

// Prints the 4 bytes at `src` as "a.b.c.d" into `dst` of `size` characters.
// Returns -1 and writes nothing when the text and its NUL do not fit.
LUMO_EXPORT int inet_ntop4(const uint8_t* src, char* dst, size_t size);

// Prints the 16 bytes at `src` into `dst` of `size` characters (46 always
// suffice). When the text and its NUL do not fit, as much as fits is written,
// NUL-terminated (nothing at all when `size` is 0), and the result is -3.
LUMO_EXPORT int inet_ntop6(const uint8_t* src, char* dst, size_t size);

// inet_ntop4 or inet_ntop6 by family; any other family gives -1.
LUMO_EXPORT int inet_ntop(int af, const void* src, char* dst, size_t size);

// Fills `*addr` with AF_INET, `port` (its low 16 bits, in network order) and
// the address parsed from `ip`. Returns inet_pton's result; on failure the
// structure holds the family and port with a zero address.
LUMO_EXPORT int ip4_addr(const char* ip, int port, sockaddr_in* addr);

// Fills `*addr` with AF_INET6, `port` and the address parsed from `ip`. Text
// after a "%" is the scope id, read as its leading decimal digits (0 when
// there are none). Returns inet_pton's result.
LUMO_EXPORT int ip6_addr(const char* ip, int port, sockaddr_in6* addr);

// Print the address of `src` like inet_ntop.
LUMO_EXPORT int ip4_name(const sockaddr_in* src, char* dst, size_t size);
LUMO_EXPORT int ip6_name(const sockaddr_in6* src, char* dst, size_t size);

}  // namespace lumo

#endif  // LUMO_NET_ADDRESS_TEXT_H_
