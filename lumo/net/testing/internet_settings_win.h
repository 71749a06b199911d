#ifndef LUMO_NET_TESTING_INTERNET_SETTINGS_WIN_H_
#define LUMO_NET_TESTING_INTERNET_SETTINGS_WIN_H_

// The current user's proxy settings ("Internet Options", LAN settings) as a
// test writes them into the registry, under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings:
//   - Connections\DefaultConnectionSettings, the binary record that
//     WinHttpGetIEProxyConfigForCurrentUser reads (on Windows, and the only
//     thing Wine reads);
//   - ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL, the values
//     that Windows keeps in step with that record.
// Windows only.

#include <string>

#include "lumo/base/internal/windows_include.h"

namespace lumo::testing {

// The settings as the Internet Options dialog shows them.
struct InternetSettings {
  bool auto_detect = false;     // "Automatically detect settings"
  std::string auto_config_url;  // "Use automatic configuration script"
  std::string proxy;            // "Use a proxy server", or empty
  std::string proxy_bypass;     // the exceptions, "<local>" included
};

// Holds the settings of the current user for its lifetime: it takes a
// named mutex that every process of this desktop (of the Wine prefix, under
// Wine) shares, so two tests never write the settings at once, keeps what
// was there, and puts it back when it goes.
class ScopedInternetSettings {
 public:
  ScopedInternetSettings();
  ScopedInternetSettings(const ScopedInternetSettings&) = delete;
  ScopedInternetSettings& operator=(const ScopedInternetSettings&) = delete;
  ~ScopedInternetSettings();

  // False when the mutex or the registry could not be reached.
  bool ok() const { return ok_; }

  // Writes `settings`; false when the registry refused.
  bool Write(const InternetSettings& settings);
  // Removes every setting: the user has never set any.
  bool Clear();

 private:
  struct SavedValue {
    bool present = false;
    DWORD type = 0;
    std::string data;
  };

  HANDLE mutex_ = nullptr;
  bool ok_ = false;
  SavedValue saved_[5];
};

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_INTERNET_SETTINGS_WIN_H_
