/*
 * Exposes LUMO_VERSION_STRING, expanded when the library is compiled, as a function.
 */
#include "lumo/base/version.h"

namespace lumo {

const char* Version() { return LUMO_VERSION_STRING; }

}  // namespace lumo
