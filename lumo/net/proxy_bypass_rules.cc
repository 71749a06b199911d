/*
 * Turns a user's bypass list into a vector of rules and tests destinations against it. Both
 * parsers cut the text into entries, read host and port through ReadHostAndPort, and build into a
 * local object that replaces the caller's only once the whole list has parsed. Matches reads a
 * rule according to its kind, so a parser must set the kind together with the fields that kind
 * uses. CanonicalHostName is applied on both sides, which lets names be compared byte by byte.
 */
#include "lumo/net/proxy_bypass_rules.h"

#include <utility>

#include "lumo/net/proxy_text_internal.h"

namespace lumo {

namespace {

using internal::AsciiLower;
using internal::CanonicalHostName;
using internal::IsHostNameText;
using internal::JoinText;
using internal::ParsePortNumber;
using internal::SplitHostAndPort;
using internal::SplitText;
using internal::TrimBlanks;

// `text` against `pattern`, where "*" stands for any run of characters
// (none included). Both are lower case already.
bool MatchesPattern(std::string_view text, std::string_view pattern) {
  // Greedy scan that remembers just the last star: it first takes nothing, and a later mismatch
  // makes it take one more character. For "aab" against "*ab", 'a' matches, the next 'a' differs
  // from 'b', and the scan restarts at the second 'a' and succeeds. Earlier stars need no retry,
  // as the last one can absorb whatever they could.
  size_t t = 0, p = 0;
  size_t star = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_t = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string EntryError(std::string_view entry, std::string_view why) {
  return JoinText({"entry \"", entry, "\" ", why});
}

}  // namespace

// static
bool ProxyBypassRules::ReadHostAndPort(std::string_view text,
                                       std::string_view entry, Rule* rule,
                                       std::string_view* host, bool* bracketed,
                                       bool* is_address, std::string* error) {
  std::string_view port;
  bool has_port;
  if (!SplitHostAndPort(text, host, &port, &has_port, bracketed)) {
    *error = EntryError(entry, "has unbalanced brackets");
    return false;
  }
  // Without a port, rule->port keeps its 0, which Matches takes as every port.
  if (has_port && !ParsePortNumber(port, &rule->port)) {
    *error = EntryError(entry, "has a port that is not 1 to 65535");
    return false;
  }
  *is_address = rule->address.AssignFromIPLiteral(*host);
  if (*is_address) {
    rule->kind = Kind::kBlock;
    rule->prefix_bits = rule->address.size() * 8;
  }
  return true;
}

ProxyBypassRules::ProxyBypassRules() = default;
ProxyBypassRules::ProxyBypassRules(const ProxyBypassRules& other) = default;
ProxyBypassRules& ProxyBypassRules::operator=(const ProxyBypassRules& other) =
    default;
ProxyBypassRules::ProxyBypassRules(ProxyBypassRules&& other) noexcept = default;
ProxyBypassRules& ProxyBypassRules::operator=(
    ProxyBypassRules&& other) noexcept = default;
ProxyBypassRules::~ProxyBypassRules() = default;

// static
bool ProxyBypassRules::ParseNoProxyList(std::string_view text,
                                        ProxyBypassRules* rules,
                                        std::string* error) {
  ProxyBypassRules parsed;
  for (std::string_view piece : SplitText(text, ",", /*skip_empty=*/false)) {
    const std::string_view entry = TrimBlanks(piece);
    if (entry.empty()) continue;
    Rule rule;
    if (entry == "*") {
      rule.kind = Kind::kAll;
      parsed.rules_.push_back(std::move(rule));
      continue;
    }
    // Tested before the host and port split, since an IPv6 block has colons of its own. The port
    // stays 0, so a block holds for every port.
    if (entry.find('/') != std::string_view::npos) {
      rule.kind = Kind::kBlock;
      if (!ParseCIDRBlock(std::string(entry), &rule.address,
                          &rule.prefix_bits)) {
        *error = EntryError(
            entry,
            "is not an address block (address/bits, such as 10.0.0.0/8)");
        return false;
      }
      parsed.rules_.push_back(std::move(rule));
      continue;
    }
    std::string_view host;
    bool bracketed, is_address;
    if (!ReadHostAndPort(entry, entry, &rule, &host, &bracketed, &is_address,
                         error))
      return false;
    if (is_address) {
      parsed.rules_.push_back(std::move(rule));
      continue;
    }
    // Only names get here: "[::1]" was stored above, while "[example.com]" is refused.
    if (bracketed) {
      *error = EntryError(entry, "holds brackets around a non-IPv6 address");
      return false;
    }
    if (host.starts_with("*.")) {
      host.remove_prefix(2);
    } else if (host.starts_with(".")) {
      host.remove_prefix(1);
    }
    rule.kind = Kind::kDomain;
    rule.text = CanonicalHostName(host);
    // front() needs a non-empty string, so IsHostNameText has to come first and refuse the empty
    // text that "." leaves.
    if (!IsHostNameText(rule.text) || rule.text.front() == '.' ||
        rule.text.find("..") != std::string::npos) {
      *error = EntryError(
          entry,
          "is not understood: entries are *, host names, .domain suffixes, IP "
          "addresses or address/bits blocks, each with an optional :port");
      return false;
    }
    parsed.rules_.push_back(std::move(rule));
  }
  *rules = std::move(parsed);
  return true;
}

// static
bool ProxyBypassRules::ParseWindowsBypassList(std::string_view text,
                                              ProxyBypassRules* rules,
                                              std::string* error) {
  ProxyBypassRules parsed;
  for (std::string_view entry :
       SplitText(text, "; \t\r\n,", /*skip_empty=*/true)) {
    Rule rule;
    if (AsciiLower(entry) == "<local>") {
      rule.kind = Kind::kSimpleName;
      parsed.rules_.push_back(std::move(rule));
      continue;
    }
    std::string_view rest = entry;
    if (const size_t scheme_end = rest.find("://");
        scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
    }
    std::string_view host;
    bool bracketed, is_address;
    if (!ReadHostAndPort(rest, entry, &rule, &host, &bracketed, &is_address,
                         error))
      return false;
    if (is_address) {
      parsed.rules_.push_back(std::move(rule));
      continue;
    }
    rule.text = CanonicalHostName(host);
    std::string without_stars = rule.text;
    // The stars are taken out so that the rest can be checked as host name text; "*" alone leaves
    // nothing, which is allowed.
    std::erase(without_stars, '*');
    if (bracketed || rule.text.empty() ||
        (!without_stars.empty() && !IsHostNameText(without_stars))) {
      *error = EntryError(
          entry,
          "is not understood: entries are <local> or host patterns with * "
          "and an optional :port");
      return false;
    }
    // A port read earlier stays in the rule, so "*:8080" bypasses for that port only.
    rule.kind = rule.text == "*" ? Kind::kAll : Kind::kPattern;
    parsed.rules_.push_back(std::move(rule));
  }
  *rules = std::move(parsed);
  return true;
}

bool ProxyBypassRules::Matches(const HostPortPair& destination) const {
  std::string_view host = destination.host();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  IPAddress address;
  const bool is_address = address.AssignFromIPLiteral(host);
  const std::string name = CanonicalHostName(host);
  for (const Rule& rule : rules_) {
    if (rule.port != 0 && rule.port != destination.port()) continue;
    switch (rule.kind) {
      case Kind::kAll:
        return true;
      case Kind::kDomain:
        if (!is_address &&
            (name == rule.text ||
             (name.size() > rule.text.size() && name.ends_with(rule.text) &&
              name[name.size() - rule.text.size() - 1] == '.')))
          return true;
        break;
      case Kind::kBlock:
        if (is_address &&
            IPAddressMatchesPrefix(address, rule.address, rule.prefix_bits))
          return true;
        break;
      case Kind::kPattern:
        // Addresses are compared as text here, which is how "10.*" covers 10.1.2.3.
        if (!name.empty() && MatchesPattern(name, rule.text)) return true;
        break;
      case Kind::kSimpleName:
        // The address test is needed because "::1" has no dot either.
        if (!is_address && !name.empty() && name.find('.') == std::string::npos)
          return true;
        break;
    }
  }
  return false;
}

}  // namespace lumo
