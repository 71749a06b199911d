/*
 * Picks the proxy server for a destination and parses proxy URLs into ProxyServer values.
 * ParseProxyUrl settles the scheme, then ParseAuthority splits and checks credentials, host and
 * port; the caller's proxy is written only when all of it holds. Error texts are predicates such
 * as "is empty", for the caller to put a subject before. Local strings that held a password are
 * wiped before ParseProxyUrl returns, and a ProxyConfig wipes its proxies' passwords when
 * destroyed.
 */
#include "lumo/net/proxy_config.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "lumo/net/ip_address.h"
#include "lumo/net/proxy_text_internal.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// What SOCKS5's user name/password request can carry per field.
constexpr size_t kMaxSocksCredentialLength = 255;

constexpr char kSchemeHint[] = "use http://, socks5:// or socks5h://";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes of `text` into `*out`. False for a broken escape.
bool PercentDecode(std::string_view text, std::string* out) {
  out->clear();
  // Decoding never lengthens text, so this one allocation is enough. Growing step by step would
  // leave parts of a password in freed buffers that the caller's wipe cannot reach.
  out->reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // Both digits must exist: in "a%4" the index 1 + 2 reaches the size 3, so the escape is
    // broken.
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    // "%40" gives 4 * 16 + 0 = 64, an "@". The output is not decoded again, so "%2541" ends as
    // "%41".
    out->push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool HoldsLineBreakOrNul(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it and search for
  // nothing.
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos;
}

bool IsSchemeText(std::string_view text) {
  if (text.empty() || text.size() > 16) return false;
  for (char c : text) {
    if (!absl::ascii_isalnum(static_cast<unsigned char>(c)) && c != '+' &&
        c != '-' && c != '.')
      return false;
  }
  return true;
}

// Parses the pieces after the scheme. Credentials go to `*user` and
// `*password`, which the caller wipes whatever the result.
bool ParseAuthority(std::string_view rest, ProxyServer::Scheme scheme,
                    HostPortPair* host_port, std::string* user,
                    std::string* password, std::string* error) {
  const size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // A lone "/" is accepted, so "proxy:8080/" parses; any other tail is refused.
  if (authority_end != std::string_view::npos &&
      rest.substr(authority_end) != "/") {
    *error =
        "holds a path, query or fragment (a \"/\", \"?\" or \"#\" in a user "
        "name or password must be percent-encoded)";
    return false;
  }
  // The last "@" ends the credentials, so a raw "@" in a password is taken as part of it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon splits, so "u:a:b" gives user "u" and password "a:b". Without a colon, all
    // of it is the user and the password stays empty.
    const size_t colon = userinfo.find(':');
    if (!PercentDecode(userinfo.substr(0, colon), user) ||
        (colon != std::string_view::npos &&
         !PercentDecode(userinfo.substr(colon + 1), password))) {
      *error = "has a broken percent escape in its user name or password";
      return false;
    }
    // Checked after decoding, since an escape such as "%0A" only then becomes a line break.
    if (HoldsLineBreakOrNul(*user) || HoldsLineBreakOrNul(*password)) {
      *error = "has a user name or password holding NUL, CR or LF";
      return false;
    }
    if (scheme == ProxyServer::SCHEME_SOCKS &&
        (user->size() > kMaxSocksCredentialLength ||
         password->size() > kMaxSocksCredentialLength)) {
      *error =
          "has a user name or password longer than the 255 bytes SOCKS5 can "
          "carry";
      return false;
    }
  }
  std::string_view host, port_text;
  bool has_port, bracketed;
  if (!internal::SplitHostAndPort(authority, &host, &port_text, &has_port,
                                  &bracketed)) {
    *error = "has a malformed host (an IPv6 address goes in brackets)";
    return false;
  }
  if (host.empty()) {
    *error = "names no proxy host";
    return false;
  }
  IPAddress address;
  if (bracketed ? !(address.AssignFromIPLiteral(host) && address.IsIPv6())
                : !internal::IsHostNameText(host)) {
    *error =
        "has a host that is neither a host name nor an address (an IPv6 "
        "address goes in brackets)";
    return false;
  }
  uint16_t port =
      static_cast<uint16_t>(ProxyServer::GetDefaultPortForScheme(scheme));
  // A colon with no digits after it, as in "proxy:", keeps the scheme's default port.
  if (has_port && !port_text.empty() &&
      !internal::ParsePortNumber(port_text, &port)) {
    *error = "has a port that is not a number from 1 to 65535";
    return false;
  }
  *host_port = HostPortPair(std::string(host), port);
  return true;
}

}  // namespace

ProxyConfig::ProxyConfig() = default;
ProxyConfig::ProxyConfig(const ProxyConfig& other) = default;
ProxyConfig& ProxyConfig::operator=(const ProxyConfig& other) = default;
ProxyConfig::ProxyConfig(ProxyConfig&& other) noexcept = default;
ProxyConfig& ProxyConfig::operator=(ProxyConfig&& other) noexcept = default;

ProxyConfig::~ProxyConfig() {
  internal::WipeProxyPassword(&http_proxy);
  internal::WipeProxyPassword(&https_proxy);
  internal::WipeProxyPassword(&fallback_proxy);
}

ProxyServer ProxyConfig::ProxyFor(const HostPortPair& destination,
                                  Traffic traffic) const {
  if (Bypasses(destination)) return ProxyServer::Direct();
  const ProxyServer* specific = nullptr;
  switch (traffic) {
    case Traffic::kHttp:
      specific = &http_proxy;
      break;
    case Traffic::kHttps:
      specific = &https_proxy;
      break;
    case Traffic::kOther:
      break;
  }
  // A direct entry counts as not set, so leaving https_proxy direct does not keep HTTPS off a
  // fallback proxy; only a bypass rule does that.
  if (specific != nullptr && !specific->is_direct()) return *specific;
  return fallback_proxy;
}

bool ProxyConfig::Bypasses(const HostPortPair& destination) const {
  return bypass_rules.Matches(destination);
}

bool ProxyConfig::IsEmpty() const {
  // Bypass rules do not count: with no proxy to go around they have no effect.
  return http_proxy.is_direct() && https_proxy.is_direct() &&
         fallback_proxy.is_direct() && !auto_detect && auto_config_url.empty();
}

bool ParseProxyUrl(std::string_view url, ProxyServer::Scheme default_scheme,
                   ProxyServer* proxy, std::string* error) {
  std::string_view text = internal::TrimBlanks(url);
  if (text.empty()) {
    *error = "is empty";
    return false;
  }
  // Stands when the text has no "://". A default other than HTTP or SOCKS makes the scheme
  // mandatory.
  ProxyServer::Scheme scheme = default_scheme;
  if (const size_t end = text.find("://"); end != std::string_view::npos) {
    const std::string_view scheme_text = text.substr(0, end);
    if (!IsSchemeText(scheme_text)) {
      *error =
          internal::JoinText({"does not start with a scheme: ", kSchemeHint});
      return false;
    }
    const std::string lower = internal::AsciiLower(scheme_text);
    if (lower == "http") {
      scheme = ProxyServer::SCHEME_HTTP;
    } else if (lower == "socks5" || lower == "socks5h") {
      scheme = ProxyServer::SCHEME_SOCKS;
    } else {
      *error = internal::JoinText(
          {"has the scheme \"", lower,
           "\", which this library does not support: ", kSchemeHint});
      return false;
    }
    text.remove_prefix(end + 3);
  } else if (scheme != ProxyServer::SCHEME_HTTP &&
             scheme != ProxyServer::SCHEME_SOCKS) {
    *error = internal::JoinText({"has no scheme: ", kSchemeHint});
    return false;
  }
  HostPortPair host_port;
  std::string user, password;
  const bool parsed =
      ParseAuthority(text, scheme, &host_port, &user, &password, error);
  if (parsed) {
    ProxyAuth auth{user, password};
    ProxyServer result(scheme, host_port, auth);
    *proxy = result;
    // The assignment above copies from a named object, so these locals still hold the password.
    internal::SecureZeroString(&auth.password);
    internal::WipeProxyPassword(&result);
  }
  // Reached on failure too: a bad port, for one, is found after the password has been decoded. An
  // early return above would skip the wipe.
  internal::SecureZeroString(&user);
  internal::SecureZeroString(&password);
  return parsed;
}

}  // namespace lumo
