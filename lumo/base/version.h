#ifndef LUMO_BASE_VERSION_H_
#define LUMO_BASE_VERSION_H_

#include "lumo/base/export.h"

namespace lumo {

// The library's version as "major.minor.patch". Thread-safe.
LUMO_EXPORT const char* Version();

}  // namespace lumo

#endif  // LUMO_BASE_VERSION_H_
