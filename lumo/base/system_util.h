#ifndef LUMO_BASE_SYSTEM_UTIL_H_
#define LUMO_BASE_SYSTEM_UTIL_H_

#include <string>

#include "lumo/base/export.h"

// Small process utilities. Every function here is thread-safe.
namespace lumo {

// A code address inside the calling function: the address this call returns
// to.
LUMO_EXPORT const void* GetProgramCounter();

// The operating system's numeric id of the calling thread; never 0. The same
// value that log lines print.
LUMO_EXPORT unsigned int GetCurrentId();

// Milliseconds since the system started, kept in 32 bits and widened: the
// count wraps to 0 after 2^32 ms (about 49.7 days).
LUMO_EXPORT unsigned long long TickCount();

// The calling thread's last system error (errno). Call it before anything
// else on the thread can change the value.
LUMO_EXPORT unsigned long GetLastSystemErrorCode();

// The system's message text for `error_code` followed by the code in
// upper-case hexadecimal, e.g. "No such file or directory (0x2)". When the
// system has no message for the code, "Error (0xE) while retrieving error.
// (0xC)" with E the error of the failed lookup and C the code asked about.
LUMO_EXPORT std::string SystemErrorCodeToString(unsigned long error_code);

namespace win {

// True on Windows XP (version 5.1 and later 5.x releases); false on every
// other system, so always false here.
LUMO_EXPORT bool IsWindowsXP();

}  // namespace win
}  // namespace lumo

#endif  // LUMO_BASE_SYSTEM_UTIL_H_
