#ifndef LUMO_BASE_INTERNAL_WINDOWS_INCLUDE_H_
#define LUMO_BASE_INTERNAL_WINDOWS_INCLUDE_H_

// The one way the library's Windows files include <windows.h>: without the
// rarely used parts (WIN32_LEAN_AND_MEAN keeps out winsock.h, which clashes
// with winsock2.h) and without the min/max macros that break std::min and
// std::numeric_limits<T>::max. Only *_win.cc files include this.

#if !defined(_WIN32)
#error "windows_include.h is for Windows builds only"
#endif

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#endif  // LUMO_BASE_INTERNAL_WINDOWS_INCLUDE_H_
