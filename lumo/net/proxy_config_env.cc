#include "lumo/net/proxy_config_env.h"

#include <initializer_list>
#include <utility>

#include "lumo/net/proxy_text_internal.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// One variable's value, wiped when it goes: a proxy URL may hold a
// password.
class EnvironmentValue {
 public:
  EnvironmentValue(const EnvironmentLookup& environment,
                   const std::string& name) {
    if (std::optional<std::string> value = environment(name)) {
      value_ = std::move(*value);
      internal::SecureZeroString(&*value);
      found_ = !internal::TrimBlanks(value_).empty();
    }
  }
  EnvironmentValue(const EnvironmentValue&) = delete;
  EnvironmentValue& operator=(const EnvironmentValue&) = delete;
  ~EnvironmentValue() { internal::SecureZeroString(&value_); }

  bool found() const { return found_; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
  bool found_ = false;
};

// Reads the first of `names` that is set into `*proxy`. True when none is
// set (`*proxy` stays direct) or the one found parses.
bool ReadProxyVariable(const EnvironmentLookup& environment,
                       std::initializer_list<const char*> names,
                       ProxyServer* proxy, std::string* error) {
  for (const char* name : names) {
    EnvironmentValue value(environment, name);
    if (!value.found()) continue;
    std::string why;
    if (!ParseProxyUrl(value.value(), ProxyServer::SCHEME_HTTP, proxy, &why)) {
      *error = internal::JoinText({name, " ", why});
      return false;
    }
    return true;
  }
  return true;
}

}  // namespace

bool ProxyConfigFromEnvironment(const EnvironmentLookup& environment,
                                ProxyConfig* config, std::string* error) {
  ProxyConfig read;
  if (!ReadProxyVariable(environment, {"http_proxy"}, &read.http_proxy,
                         error) ||
      !ReadProxyVariable(environment, {"https_proxy", "HTTPS_PROXY"},
                         &read.https_proxy, error) ||
      !ReadProxyVariable(environment, {"all_proxy", "ALL_PROXY"},
                         &read.fallback_proxy, error)) {
    return false;
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    EnvironmentValue value(environment, name);
    if (!value.found()) continue;
    std::string why;
    if (!ProxyBypassRules::ParseNoProxyList(value.value(), &read.bypass_rules,
                                            &why)) {
      *error = internal::JoinText({name, " ", why});
      return false;
    }
    break;
  }
  *config = std::move(read);
  return true;
}

}  // namespace lumo
