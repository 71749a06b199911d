#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdint>

#include "absl/strings/str_format.h"
#include "lumo/base/system_util.h"

#if defined(__GLIBC__)
// glibc's <string.h> gives the GNU strerror_r, which never reports an unknown
// code. The POSIX form, which does, is exported under this name.
extern "C" int __xpg_strerror_r(int errnum, char* buf, size_t buflen);
#endif

namespace lumo {

namespace {

// The POSIX strerror_r: 0 on success, otherwise the error of the lookup.
int PosixStrerror(int code, char* buffer, size_t size) {
#if defined(__GLIBC__)
  int rv = __xpg_strerror_r(code, buffer, size);
#else
  int rv = strerror_r(code, buffer, size);
#endif
  // Old implementations return -1 and set errno.
  return rv == -1 ? errno : rv;
}

}  // namespace

namespace {

// The calling thread's id, asked of the kernel once per thread. 0 means not
// asked yet; a thread id is never 0.
thread_local unsigned int cached_thread_id = 0;

// fork() gives the child's only thread a new id while it keeps the parent
// thread's cache, so the child forgets it.
void ForgetThreadIdInChild() { cached_thread_id = 0; }

}  // namespace

unsigned int GetCurrentId() {
  if (cached_thread_id == 0) {
    static const bool registered = [] {
      pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
      return true;
    }();
    (void)registered;
    cached_thread_id = static_cast<unsigned int>(gettid());
  }
  return cached_thread_id;
}

unsigned long long TickCount() {
  timespec ts;
#if defined(CLOCK_BOOTTIME)
  // Counts time spent suspended too, as an uptime should.
  clockid_t clock = CLOCK_BOOTTIME;
#else
  clockid_t clock = CLOCK_MONOTONIC;
#endif
  if (clock_gettime(clock, &ts) != 0) clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u +
                static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  // The tick count is a 32-bit quantity that wraps.
  return static_cast<uint32_t>(ms);
}

unsigned long GetLastSystemErrorCode() {
  return static_cast<unsigned long>(errno);
}

std::string SystemErrorCodeToString(unsigned long error_code) {
  constexpr size_t kBufferSize = 256;
  char buffer[kBufferSize];
  int lookup_error = EINVAL;
  if (error_code <= static_cast<unsigned long>(INT_MAX)) {
    lookup_error =
        PosixStrerror(static_cast<int>(error_code), buffer, kBufferSize);
  }
  if (lookup_error == 0) {
    return absl::StrFormat("%s (0x%lX)", buffer, error_code);
  }
  return absl::StrFormat("Error (0x%lX) while retrieving error. (0x%lX)",
                         static_cast<unsigned long>(lookup_error), error_code);
}

namespace win {

bool IsWindowsXP() { return false; }

}  // namespace win
}  // namespace lumo
