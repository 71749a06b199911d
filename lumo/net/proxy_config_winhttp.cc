#include "lumo/net/proxy_config_winhttp.h"

#include <utility>

#include "absl/strings/ascii.h"
#include "lumo/net/proxy_text_internal.h"

namespace lumo {

namespace {

// The name of a "name=value" entry, or empty for a bare value.
std::string_view EntryName(std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0) return {};
  for (char c : entry.substr(0, equals)) {
    if (!absl::ascii_isalpha(static_cast<unsigned char>(c))) return {};
  }
  return entry.substr(0, equals);
}

}  // namespace

bool ProxyConfigFromWinHttpSettings(const WinHttpProxySettings& settings,
                                    ProxyConfig* config, std::string* error) {
  ProxyConfig read;
  read.auto_detect = settings.auto_detect;
  read.auto_config_url =
      std::string(internal::TrimBlanks(settings.auto_config_url));
  bool has_socks = false;
  bool has_bare = false;
  for (std::string_view entry :
       internal::SplitText(settings.proxy, "; \t\r\n", /*skip_empty=*/true)) {
    const std::string name = internal::AsciiLower(EntryName(entry));
    const std::string_view value =
        name.empty() ? entry : entry.substr(name.size() + 1);
    ProxyServer* target = nullptr;
    ProxyServer::Scheme default_scheme = ProxyServer::SCHEME_HTTP;
    if (name.empty()) {
      target = &read.fallback_proxy;
      has_bare = true;
    } else if (name == "http") {
      target = &read.http_proxy;
    } else if (name == "https") {
      target = &read.https_proxy;
    } else if (name == "socks") {
      target = &read.fallback_proxy;
      default_scheme = ProxyServer::SCHEME_SOCKS;
      has_socks = true;
    } else if (name == "ftp" || name == "gopher") {
      continue;
    } else {
      *error = internal::JoinText(
          {"the system's proxy setting has the unknown entry \"", name,
           "=\" (http=, https=, socks= are understood)"});
      return false;
    }
    std::string why;
    if (!ParseProxyUrl(value, default_scheme, target, &why)) {
      *error = internal::JoinText(
          {"the system's ", name, name.empty() ? "" : " ", "proxy ", why});
      return false;
    }
  }
  if (has_bare && has_socks) {
    *error =
        "the system's proxy setting names both one proxy for everything and "
        "a socks= proxy";
    return false;
  }
  std::string why;
  if (!ProxyBypassRules::ParseWindowsBypassList(settings.proxy_bypass,
                                                &read.bypass_rules, &why)) {
    *error = internal::JoinText({"the system's proxy bypass list ", why});
    return false;
  }
  *config = std::move(read);
  return true;
}

}  // namespace lumo
