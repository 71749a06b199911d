#ifndef LUMO_NET_PROXY_TEXT_INTERNAL_H_
#define LUMO_NET_PROXY_TEXT_INTERNAL_H_

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace lumo::internal {

// Small pieces of text handling shared by the readers of proxy settings
// (proxy URLs, no_proxy lists, the Windows proxy strings).

// `text` without ASCII blanks (space, tab, CR, LF, FF, VT) at either end.
std::string_view TrimBlanks(std::string_view text);

// The pieces of `text` between any of the characters of `separators`;
// empty pieces are left out when `skip_empty` is set.
std::vector<std::string_view> SplitText(std::string_view text,
                                        std::string_view separators,
                                        bool skip_empty);

// The pieces joined, for messages.
std::string JoinText(std::initializer_list<std::string_view> pieces);

// `text` in ASCII lower case.
std::string AsciiLower(std::string_view text);

// Parses a port: 1 to 65535 in decimal digits only (no sign, no blanks).
bool ParsePortNumber(std::string_view text, uint16_t* port);

// True when `text` is a non-empty run of letters, digits, "-", "_" and
// ".": the characters of a host name, an IPv4 literal among them.
bool IsHostNameText(std::string_view text);

// `host` in ASCII lower case, with one trailing dot dropped.
std::string CanonicalHostName(std::string_view host);

// Splits "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 literal
// (two or more colons, no brackets: no port) into the host (without
// brackets) and the port text (empty when there is none; `*has_port` tells
// a present but empty port apart). Returns false for unbalanced brackets
// or text after "]" that is not ":port".
bool SplitHostAndPort(std::string_view text, std::string_view* host,
                      std::string_view* port, bool* has_port, bool* bracketed);

}  // namespace lumo::internal

#endif  // LUMO_NET_PROXY_TEXT_INTERNAL_H_
