/*
 * Replaces the current user's proxy values in the registry and puts the old ones back, holding a
 * named mutex from constructor to destructor so that processes using it take turns. The
 * constructor copies each value listed in kValues into a saved slot, Write and Clear change those
 * same values, and the destructor walks the list again to restore or delete each one. Write stores
 * the settings twice, as one binary record and as separate values. Neither Write nor Clear looks
 * at ok_, so callers check ok() first.
 */
#include "lumo/net/testing/internet_settings_win.h"

#include <cstdint>
#include <cwchar>
#include <iterator>
#include <utility>

namespace lumo::testing {

namespace {

constexpr wchar_t kSettingsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t kConnectionsKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet "
    L"Settings\\Connections";

// The values kept and put back, in the order of the saved slots.
struct ValueName {
  const wchar_t* key;
  const wchar_t* name;
};
// Entry i belongs to saved_[i], and that array has a fixed size of 5 in the class, so a new entry
// here needs a larger array there.
constexpr ValueName kValues[] = {
    {kConnectionsKey, L"DefaultConnectionSettings"},
    {kSettingsKey, L"ProxyEnable"},
    {kSettingsKey, L"ProxyServer"},
    {kSettingsKey, L"ProxyOverride"},
    {kSettingsKey, L"AutoConfigURL"},
};

// The flags of the connection record.
constexpr uint32_t kDirect = 0x01;
constexpr uint32_t kUseProxy = 0x02;
constexpr uint32_t kUseConfigUrl = 0x04;
constexpr uint32_t kAutoDetect = 0x08;
// The record's version that Windows 7 and later write.
constexpr uint32_t kRecordVersion = 0x46;

// Emits the low byte first whatever the host's byte order: 0x46 becomes 46 00 00 00.
void AppendWord(uint32_t value, std::string* record) {
  for (int i = 0; i < 4; ++i)
    record->push_back(char((value >> (8 * i)) & 0xff));
}

// The length prefix counts bytes and no terminator follows, so an empty text is just four zero
// bytes.
void AppendText(const std::string& text, std::string* record) {
  AppendWord(static_cast<uint32_t>(text.size()), record);
  record->append(text);
}

bool SetValue(const wchar_t* key_name, const wchar_t* name, DWORD type,
              const void* data, size_t size) {
  HKEY key;
  // Creating rather than opening the key lets a write succeed for a user who does not have it yet.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key_name, 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const LONG rv =
      RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                     static_cast<DWORD>(size));
  RegCloseKey(key);
  return rv == ERROR_SUCCESS;
}

bool SetText(const wchar_t* name, const std::string& text) {
  // The test's texts are ASCII.
  std::wstring wide(text.begin(), text.end());
  // The size of a REG_SZ is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 =
  // 6 bytes.
  return SetValue(kSettingsKey, name, REG_SZ, wide.c_str(),
                  (wide.size() + 1) * sizeof(wchar_t));
}

bool DeleteValue(const wchar_t* key_name, const wchar_t* name) {
  HKEY key;
  const LONG open =
      RegOpenKeyExW(HKEY_CURRENT_USER, key_name, 0, KEY_SET_VALUE, &key);
  // A key that does not exist cannot hold the value, so the goal is already met; a missing value
  // counts as success below for the same reason.
  if (open == ERROR_FILE_NOT_FOUND) return true;
  if (open != ERROR_SUCCESS) return false;
  const LONG rv = RegDeleteValueW(key, name);
  RegCloseKey(key);
  return rv == ERROR_SUCCESS || rv == ERROR_FILE_NOT_FOUND;
}

// The record's change counter, which Windows raises on every write.
uint32_t RecordCounter() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kConnectionsKey, 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS) {
    return 0;
  }
  unsigned char head[8] = {};
  DWORD size = sizeof(head);
  const LONG rv = RegQueryValueExW(key, L"DefaultConnectionSettings", nullptr,
                                   nullptr, head, &size);
  RegCloseKey(key);
  if (rv != ERROR_SUCCESS && rv != ERROR_MORE_DATA) return 0;
  // The counter is the record's second word, low byte first, as AppendWord lays it out: bytes 05
  // 01 00 00 give 0x105, or 261.
  return uint32_t(head[4]) | uint32_t(head[5]) << 8 | uint32_t(head[6]) << 16 |
         uint32_t(head[7]) << 24;
}

}  // namespace

ScopedInternetSettings::ScopedInternetSettings() {
  mutex_ = CreateMutexW(nullptr, FALSE, L"Local\\lumo-test-internet-settings");
  if (mutex_ == nullptr) return;
  const DWORD wait = WaitForSingleObject(mutex_, 120 * 1000);
  // An owner that died without letting go leaves the settings it wrote,
  // which are overwritten anyway.
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
    CloseHandle(mutex_);
    // A null mutex_ tells the destructor that nothing is owned, so it neither restores nor
    // releases.
    mutex_ = nullptr;
    return;
  }
  for (size_t i = 0; i < std::size(kValues); ++i) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kValues[i].key, 0, KEY_QUERY_VALUE,
                      &key) != ERROR_SUCCESS) {
      // The slot keeps present = false, which makes the destructor delete the value instead of
      // writing it.
      continue;
    }
    DWORD type = 0;
    DWORD size = 0;
    // The first query only asks for the size, the second fetches the bytes. They are kept raw with
    // their type, so restoring needs no knowledge of the format.
    if (RegQueryValueExW(key, kValues[i].name, nullptr, &type, nullptr,
                         &size) == ERROR_SUCCESS) {
      std::string data(size, '\0');
      if (RegQueryValueExW(key, kValues[i].name, nullptr, &type,
                           reinterpret_cast<BYTE*>(data.data()),
                           &size) == ERROR_SUCCESS) {
        data.resize(size);
        saved_[i] = {true, type, std::move(data)};
      }
    }
    RegCloseKey(key);
  }
  ok_ = true;
}

ScopedInternetSettings::~ScopedInternetSettings() {
  if (mutex_ == nullptr) return;
  if (ok_) {
    // Restoring has to finish before the mutex is released, or the next holder could save this
    // test's settings as the user's own.
    for (size_t i = 0; i < std::size(kValues); ++i) {
      if (saved_[i].present) {
        SetValue(kValues[i].key, kValues[i].name, saved_[i].type,
                 saved_[i].data.data(), saved_[i].data.size());
      } else {
        DeleteValue(kValues[i].key, kValues[i].name);
      }
    }
  }
  // Windows ties mutex ownership to the thread that waited, so the object must be destroyed on the
  // thread that created it.
  ReleaseMutex(mutex_);
  CloseHandle(mutex_);
}

bool ScopedInternetSettings::Write(const InternetSettings& settings) {
  // The direct bit is set in every case and the others are added to it: a proxy plus
  // auto-detection gives 0x01 | 0x02 | 0x08 = 0x0b.
  uint32_t flags = kDirect;
  if (!settings.proxy.empty()) flags |= kUseProxy;
  if (!settings.auto_config_url.empty()) flags |= kUseConfigUrl;
  if (settings.auto_detect) flags |= kAutoDetect;
  std::string record;
  AppendWord(kRecordVersion, &record);
  AppendWord(RecordCounter() + 1, &record);
  AppendWord(flags, &record);
  // The texts are told apart only by position, so empty ones are written too. With all three empty
  // the record is 12 + 12 + 32 = 56 bytes.
  AppendText(settings.proxy, &record);
  AppendText(settings.proxy_bypass, &record);
  AppendText(settings.auto_config_url, &record);
  // The rest (the last detected WPAD address and its time) stays zero.
  record.append(32, '\0');
  const DWORD enable = settings.proxy.empty() ? 0 : 1;
  // The first failure skips the remaining steps but does not undo earlier ones; the destructor
  // does that.
  bool ok = SetValue(kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY,
                     record.data(), record.size()) &&
            SetValue(kSettingsKey, L"ProxyEnable", REG_DWORD, &enable,
                     sizeof(enable));
  // Windows keeps the texts when the proxy is switched off; a test that
  // wrote nothing leaves none.
  ok = ok && (settings.proxy.empty() ? DeleteValue(kSettingsKey, L"ProxyServer")
                                     : SetText(L"ProxyServer", settings.proxy));
  ok = ok && (settings.proxy_bypass.empty()
                  ? DeleteValue(kSettingsKey, L"ProxyOverride")
                  : SetText(L"ProxyOverride", settings.proxy_bypass));
  ok = ok && (settings.auto_config_url.empty()
                  ? DeleteValue(kSettingsKey, L"AutoConfigURL")
                  : SetText(L"AutoConfigURL", settings.auto_config_url));
  return ok;
}

bool ScopedInternetSettings::Clear() {
  bool ok = true;
  for (const ValueName& value : kValues) {
    // DeleteValue stands left of && so that it still runs after an earlier failure.
    ok = DeleteValue(value.key, value.name) && ok;
  }
  return ok;
}

}  // namespace lumo::testing
