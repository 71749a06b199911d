#include <cwchar>
#include <string>

#include "lumo/base/internal/windows_include.h"
#include "lumo/base/utf_string_conversions.h"
#include "lumo/net/proxy_config_env.h"
#include "lumo/net/secure_zero_internal.h"

namespace lumo {

namespace {

// The process's environment block, a copy that the system made for this
// reader: "NAME=value" strings, each ended by a NUL, the last by two. It is
// wiped before it goes back, as a proxy value may hold a password.
class EnvironmentBlock {
 public:
  EnvironmentBlock() : strings_(GetEnvironmentStringsW()) {}
  EnvironmentBlock(const EnvironmentBlock&) = delete;
  EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;
  ~EnvironmentBlock() {
    if (strings_ == nullptr) return;
    const wchar_t* end = strings_;
    while (*end != L'\0') end += std::wcslen(end) + 1;
    internal::SecureZero(strings_, (end - strings_) * sizeof(wchar_t));
    FreeEnvironmentStringsW(strings_);
  }

  // The value of the variable spelled exactly `name`, or nullptr.
  const wchar_t* Find(const std::wstring& name) const {
    if (strings_ == nullptr || name.empty()) return nullptr;
    for (const wchar_t* entry = strings_; *entry != L'\0';
         entry += std::wcslen(entry) + 1) {
      if (std::wcsncmp(entry, name.c_str(), name.size()) == 0 &&
          entry[name.size()] == L'=') {
        return entry + name.size() + 1;
      }
    }
    return nullptr;
  }

 private:
  wchar_t* strings_;
};

}  // namespace

// Windows compares the names of environment variables without regard to
// case (GetEnvironmentVariableW("http_proxy") finds HTTP_PROXY). The names
// are compared exactly here, so that the rules of ProxyConfigFromEnvironment
// hold as they are written: an HTTP_PROXY that a web server derived from a
// request's "Proxy:" header is not taken for http_proxy. Values are UTF-16
// and come back as UTF-8.
EnvironmentLookup ProcessEnvironmentLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    std::wstring wide_name;
    if (!UTF8ToWide(name, &wide_name)) return std::nullopt;
    const EnvironmentBlock block;
    const wchar_t* value = block.Find(wide_name);
    if (value == nullptr) return std::nullopt;
    std::string text;
    WideToUTF8(value, static_cast<unsigned>(std::wcslen(value)), &text);
    return text;
  };
}

}  // namespace lumo
