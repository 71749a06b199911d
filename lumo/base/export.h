#ifndef LUMO_BASE_EXPORT_H_
#define LUMO_BASE_EXPORT_H_

// Marks the public API of liblumo.so. The library is built with hidden
// default visibility, so only declarations carrying this macro are exported.
#if defined(_WIN32) && defined(LUMO_STATIC)
#define LUMO_EXPORT
#elif defined(_WIN32)
#if defined(LUMO_IMPLEMENTATION)
#define LUMO_EXPORT __declspec(dllexport)
#else
#define LUMO_EXPORT __declspec(dllimport)
#endif
#else
#define LUMO_EXPORT __attribute__((visibility("default")))
#endif

#endif  // LUMO_BASE_EXPORT_H_
