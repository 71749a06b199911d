#include <cstdint>

#include "absl/strings/str_format.h"
#include "lumo/base/internal/windows_include.h"
#include "lumo/base/system_util.h"

namespace lumo {

unsigned int GetCurrentId() {
  return static_cast<unsigned int>(GetCurrentThreadId());
}

unsigned long long TickCount() {
  // The 32-bit count on purpose: it wraps after about 49.7 days, and
  // callers compare tick counts the way they compare its values.
  return static_cast<unsigned long long>(GetTickCount());
}

unsigned long GetLastSystemErrorCode() {
  return static_cast<unsigned long>(GetLastError());
}

std::string SystemErrorCodeToString(unsigned long error_code) {
  constexpr DWORD kBufferSize = 256;
  char buffer[kBufferSize];
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      static_cast<DWORD>(error_code), 0, buffer, kBufferSize, nullptr);
  if (length != 0) {
    // The text as the system wrote it, its closing CR LF included.
    return absl::StrFormat("%s (0x%lX)", buffer, error_code);
  }
  return absl::StrFormat("Error (0x%lX) while retrieving error. (0x%lX)",
                         static_cast<unsigned long>(GetLastError()),
                         error_code);
}

namespace win {

bool IsWindowsXP() {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info)) return false;
  return info.dwMajorVersion == 5 && info.dwMinorVersion >= 1;
}

}  // namespace win
}  // namespace lumo
