#ifndef LUMO_NET_HOST_TEXT_INTERNAL_H_
#define LUMO_NET_HOST_TEXT_INTERNAL_H_

#include <string>
#include <string_view>

#include "lumo/net/ip_address.h"

namespace lumo::internal {

// What a destination or proxy host text names, read once and strictly.
//
// Every connection path (the resolver, the SOCKS5 and HTTP CONNECT
// requests, the TLS name check) reads the host through ParseHostText, so
// the address connected to, the address a proxy is asked for and the
// address a certificate is checked against are one and the same.
enum class HostTextKind {
  kInvalid,  // neither a host name nor an IP literal: never put on the wire
  kName,     // a host name: letters, digits, '-' and '_' in dot-separated
             // labels, one trailing dot allowed
  kIPv4,     // dotted decimal, four parts, no leading zeros
  kIPv6,     // an IPv6 literal without brackets
};

struct ParsedHostText {
  HostTextKind kind = HostTextKind::kInvalid;
  // The address of an IPv4 or IPv6 literal; empty otherwise.
  IPAddress address;
};

// Reads `host`. Refused (kInvalid): the empty text; any byte outside
// printable ASCII (CR, LF, NUL, other control bytes, non-ASCII); a space;
// an empty label (a leading dot, two dots in a row); a label that starts or
// ends with '-'; any other punctuation; and every text whose last label is
// a number (all digits, or "0x" and hex digits) unless the whole text is
// canonical dotted decimal IPv4. The last rule keeps "0177.0.0.1",
// "127.1", "0x7f.0.0.1" and "2130706433" out: system resolvers read them
// as octal, hex or packed numbers, which would make one text name two
// addresses.
ParsedHostText ParseHostText(std::string_view host);

// The text to send to a proxy for a host that ParseHostText accepted:
// a name as given, an address in its canonical form (IPv6 without
// brackets).
std::string CanonicalHostText(std::string_view host,
                              const ParsedHostText& parsed);

// `host` for a log line: printable ASCII as is, every other byte as \xNN,
// so that a refused text cannot break or forge log lines.
std::string HostTextForLog(std::string_view host);

}  // namespace lumo::internal

#endif  // LUMO_NET_HOST_TEXT_INTERNAL_H_
