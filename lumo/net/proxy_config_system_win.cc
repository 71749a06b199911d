// windows.h before winhttp.h, which uses its types.
// clang-format off
#include "lumo/base/internal/windows_include.h"
#include <winhttp.h>
// clang-format on

#include <cwchar>
#include <string>

#include "absl/strings/str_cat.h"
#include "lumo/base/utf_string_conversions.h"
#include "lumo/net/proxy_config_system.h"
#include "lumo/net/proxy_config_winhttp.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// What WinHttpGetIEProxyConfigForCurrentUser fills in. The strings it
// allocates are wiped (a proxy value may hold a password) and given back
// with GlobalFree on every path, a failed call's included.
class CurrentUserProxyConfig {
 public:
  CurrentUserProxyConfig() = default;
  CurrentUserProxyConfig(const CurrentUserProxyConfig&) = delete;
  CurrentUserProxyConfig& operator=(const CurrentUserProxyConfig&) = delete;
  ~CurrentUserProxyConfig() {
    Free(config_.lpszAutoConfigUrl);
    Free(config_.lpszProxy);
    Free(config_.lpszProxyBypass);
  }

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* get() { return &config_; }

 private:
  static void Free(LPWSTR text) {
    if (text == nullptr) return;
    internal::SecureZero(text, std::wcslen(text) * sizeof(wchar_t));
    GlobalFree(text);
  }

  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config_ = {};
};

// The settings in UTF-8, wiped when they go.
class WipedSettings {
 public:
  WipedSettings() = default;
  WipedSettings(const WipedSettings&) = delete;
  WipedSettings& operator=(const WipedSettings&) = delete;
  ~WipedSettings() {
    internal::SecureZeroString(&settings_.auto_config_url);
    internal::SecureZeroString(&settings_.proxy);
    internal::SecureZeroString(&settings_.proxy_bypass);
  }

  WinHttpProxySettings* get() { return &settings_; }

 private:
  WinHttpProxySettings settings_;
};

// Converts one of the strings (nullptr when the setting is absent). False
// for text that is not well-formed UTF-16.
bool ToUTF8(LPCWSTR text, std::string* out) {
  if (text == nullptr) return true;
  return WideToUTF8(text, static_cast<unsigned>(std::wcslen(text)), out);
}

}  // namespace

bool ProxyConfigFromSystem(ProxyConfig* config, std::string* error) {
  CurrentUserProxyConfig system;
  if (!WinHttpGetIEProxyConfigForCurrentUser(system.get())) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) {
      // The user has no settings: nothing names a proxy.
      *config = ProxyConfig();
      return true;
    }
    *error = absl::StrCat(
        "the system's proxy settings could not be read "
        "(WinHttpGetIEProxyConfigForCurrentUser failed with error ",
        code, ")");
    return false;
  }
  WipedSettings settings;
  settings.get()->auto_detect = system.get()->fAutoDetect != FALSE;
  if (!ToUTF8(system.get()->lpszAutoConfigUrl,
              &settings.get()->auto_config_url) ||
      !ToUTF8(system.get()->lpszProxy, &settings.get()->proxy) ||
      !ToUTF8(system.get()->lpszProxyBypass, &settings.get()->proxy_bypass)) {
    *error = "the system's proxy settings are not well-formed UTF-16 text";
    return false;
  }
  return ProxyConfigFromWinHttpSettings(*settings.get(), config, error);
}

}  // namespace lumo
