// Proxy settings as users write them: proxy URLs, no_proxy lists, Windows
// bypass lists and the Windows proxy string, and the environment reader
// over all of them. A refused setting leaves the caller's value as it was;
// an accepted proxy is whole (a scheme that selects a job, a host, a port)
// and reads back from its own parts.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lumo/net/proxy_bypass_rules.h"
#include "lumo/net/proxy_config.h"
#include "lumo/net/proxy_config_env.h"
#include "lumo/net/proxy_config_winhttp.h"

namespace {

// Runs each input as raw text through several parsers in turn: one proxy URL, a bypass list in
// both syntaxes, then a set of environment variables. Each pass preloads its target with a
// recognisable value, parses over it, and checks either that the value survived a refusal or that
// the accepted result is usable. Check aborts on a broken rule, which the fuzzer records as a
// crash. The passes share no state, so each one builds its own objects.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

void CheckProxyUrl(std::string_view text) {
  const lumo::ProxyServer before(lumo::ProxyServer::SCHEME_SOCKS,
                                 lumo::HostPortPair("kept", 7),
                                 lumo::ProxyAuth{"u", "p"});
  lumo::ProxyServer proxy = before;
  std::string error;
  if (!lumo::ParseProxyUrl(text, lumo::ProxyServer::SCHEME_HTTP, &proxy,
                           &error)) {
    Check(!error.empty(), "a refusal gives a reason");
    // The password is compared on its own, so a lost credential is noticed whether or not == looks
    // at credentials.
    Check(proxy == before && proxy.proxy_auth().password == "p",
          "a refusal leaves the proxy as it was");
    return;
  }
  Check(proxy.is_http() || proxy.is_socks(), "an accepted proxy selects a job");
  const lumo::HostPortPair& host_port = proxy.host_port_pair();
  Check(!host_port.host().empty() && host_port.port() != 0,
        "an accepted proxy has a host and a port");
  // A colon in the host marks an IPv6 literal, which needs its brackets back or the port could not
  // be told apart: host ::1 with port 1080 becomes [::1]:1080.
  const bool ipv6 = host_port.host().find(':') != std::string::npos;
  // User and password are left out here, so for a proxy that carries them the comparison below
  // relies on == ignoring credentials.
  const std::string again =
      std::string(proxy.is_socks() ? "socks5://" : "http://") +
      (ipv6 ? "[" + host_port.host() + "]" : host_port.host()) + ":" +
      std::to_string(host_port.port());
  lumo::ProxyServer reparsed;
  Check(lumo::ParseProxyUrl(again, lumo::ProxyServer::SCHEME_HTTP, &reparsed,
                            &error) &&
            reparsed == proxy,
        "an accepted proxy reads back from its parts");
}

void CheckBypassList(std::string_view text, bool windows) {
  lumo::ProxyBypassRules rules;
  std::string error;
  // Puts a known entry in the rules first, so that a later refusal has something to preserve.
  Check(
      lumo::ProxyBypassRules::ParseNoProxyList("kept.example", &rules, &error),
      "a plain name parses");
  const bool parsed =
      windows
          ? lumo::ProxyBypassRules::ParseWindowsBypassList(text, &rules, &error)
          : lumo::ProxyBypassRules::ParseNoProxyList(text, &rules, &error);
  if (!parsed) {
    Check(rules.Matches(lumo::HostPortPair("kept.example", 1)),
          "a refused list leaves the rules as they were");
    return;
  }
  // Each entry, read as a destination, must not upset matching.
  for (const char* host :
       {"", "example.com", "127.0.0.1", "::1", "[::1]", "a.b.c."}) {
    // The answer is ignored, since it depends on the input; only a crash or sanitizer report
    // counts here.
    rules.Matches(lumo::HostPortPair(host, 443));
  }
  rules.Matches(lumo::HostPortPair(std::string(text), 80));
}

// Splits the input at NUL bytes into the values of the variables.
void CheckEnvironment(std::string_view text) {
  // The order decides which piece goes to which variable, so changing it changes what existing
  // corpus inputs mean. For example, a NUL b sets http_proxy to a and https_proxy to b, and leaves
  // the rest unset.
  static const char* const kNames[] = {"http_proxy",  "https_proxy",
                                       "HTTPS_PROXY", "all_proxy",
                                       "ALL_PROXY",   "no_proxy"};
  std::map<std::string, std::string> environment;
  size_t start = 0;
  for (const char* name : kNames) {
    if (start > text.size()) break;
    const size_t end = text.find('\0', start);
    // Without a further NUL, end is npos and substr clamps the count to the rest of the text. A
    // trailing NUL gives the next variable an empty value, which differs from unset.
    environment[name] = std::string(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  lumo::ProxyConfig config;
  config.auto_config_url = "kept";
  std::string error;
  const bool parsed = lumo::ProxyConfigFromEnvironment(
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = environment.find(name);
        if (it == environment.end()) return std::nullopt;
        return it->second;
      },
      &config, &error);
  if (!parsed) {
    Check(config.auto_config_url == "kept", "a refusal leaves the settings");
    return;
  }
  Check(config.auto_config_url.empty(), "an accepted setting replaces all");
  for (auto traffic :
       {lumo::ProxyConfig::Traffic::kHttp, lumo::ProxyConfig::Traffic::kHttps,
        lumo::ProxyConfig::Traffic::kOther}) {
    const lumo::ProxyServer proxy =
        config.ProxyFor(lumo::HostPortPair("chat.example", 5222), traffic);
    // Direct is allowed here, unlike for a parsed URL, because a variable may be unset or the
    // bypass list may match.
    Check(proxy.is_direct() || proxy.is_http() || proxy.is_socks(),
          "the chosen proxy selects a job");
  }

  lumo::WinHttpProxySettings settings;
  // Indexing the map creates an empty string for a variable the input did not reach. This step
  // runs only after the environment was accepted, and its result is not checked.
  settings.proxy = environment["http_proxy"];
  settings.proxy_bypass = environment["https_proxy"];
  lumo::ProxyConfigFromWinHttpSettings(settings, &config, &error);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckProxyUrl(text);
  CheckBypassList(text, /*windows=*/false);
  CheckBypassList(text, /*windows=*/true);
  CheckEnvironment(text);
  return 0;
}
