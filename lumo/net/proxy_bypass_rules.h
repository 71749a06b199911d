#ifndef LUMO_NET_PROXY_BYPASS_RULES_H_
#define LUMO_NET_PROXY_BYPASS_RULES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/base/export.h"
#include "lumo/net/host_port_pair.h"
#include "lumo/net/ip_address.h"

namespace lumo {

// The destinations that go around a proxy, read from one of the two forms
// in which users write them down:
//
// - a no_proxy list (the environment of Unix programs): entries separated
//   by commas, each one of
//     "*"                     every destination;
//     "example.com"           that host and every name below it
//                             (www.example.com), never example.com.org or
//                             notexample.com; a leading "." or "*." is
//                             dropped, so ".example.com" and
//                             "*.example.com" mean the same;
//     "192.0.2.7", "::1"      that address (IPv6 without brackets);
//     "10.0.0.0/8", "fd00::/8" every address in that block;
//   and a host name or address may carry a port ("example.com:8080",
//   "192.0.2.7:22", "[::1]:8080"), which then has to match as well.
// - a Windows bypass list (the system proxy settings): entries separated
//   by ";" (or blanks or commas), each a host pattern in which "*" stands
//   for any run of characters ("*.corp.example", "10.*", "intranet"),
//   optionally with a port and a "scheme://" in front, which is ignored;
//   or "<local>" for every host name without a dot.
//
// Host names are compared without regard to ASCII case and to one trailing
// dot. Names are never resolved: a name matches only name entries, and an
// address literal only address entries (and patterns).
//
// A plain value; one object is used by one thread at a time.
class LUMO_EXPORT ProxyBypassRules {
 public:
  // No rules: nothing bypasses the proxy.
  ProxyBypassRules();
  ProxyBypassRules(const ProxyBypassRules& other);
  ProxyBypassRules& operator=(const ProxyBypassRules& other);
  ProxyBypassRules(ProxyBypassRules&& other) noexcept;
  ProxyBypassRules& operator=(ProxyBypassRules&& other) noexcept;
  ~ProxyBypassRules();

  // Parses a no_proxy list. Blanks around entries and empty entries are
  // skipped, so "" gives no rules. Returns true with the rules in `*rules`;
  // on an entry it does not understand, returns false with a one-line
  // reason in `*error` ("entry \"x\" is ...", for the caller to prefix
  // with where the list came from) and leaves `*rules` unchanged.
  static bool ParseNoProxyList(std::string_view text, ProxyBypassRules* rules,
                               std::string* error);

  // Parses a Windows bypass list, with the same promises as
  // ParseNoProxyList.
  static bool ParseWindowsBypassList(std::string_view text,
                                     ProxyBypassRules* rules,
                                     std::string* error);

  // True when a connection to `destination` goes around the proxy. The
  // host may be a name or an address literal (an IPv6 one with or without
  // brackets).
  bool Matches(const HostPortPair& destination) const;

  bool empty() const { return rules_.empty(); }

 private:
  enum class Kind {
    kAll,         // "*"
    kDomain,      // `text` and every name below it
    kBlock,       // `address`/`prefix_bits` (a single address: all bits)
    kPattern,     // `text` with "*" standing for any run
    kSimpleName,  // "<local>": a name without a dot
  };
  struct Rule {
    Kind kind = Kind::kAll;
    std::string text;  // lower case, no trailing dot
    IPAddress address;
    size_t prefix_bits = 0;
    uint16_t port = 0;  // 0: every port
  };

  // Reads the host and the optional port of one entry (`text`, the entry
  // itself or what follows its scheme) into `*rule`; an address literal
  // makes it a single-address block and sets `*is_address`. False with a
  // reason naming `entry` for unbalanced brackets or a bad port.
  static bool ReadHostAndPort(std::string_view text, std::string_view entry,
                              Rule* rule, std::string_view* host,
                              bool* bracketed, bool* is_address,
                              std::string* error);

  std::vector<Rule> rules_;
};

}  // namespace lumo

#endif  // LUMO_NET_PROXY_BYPASS_RULES_H_
