#ifndef LUMO_FILES_INTERNAL_WILDCARD_H_
#define LUMO_FILES_INTERNAL_WILDCARD_H_

#include <string_view>

namespace lumo {
namespace internal {

// Matches a file name against a wildcard pattern list the way the Windows
// shell does: "*" stands for any run of characters (none included), "?" for
// exactly one character (one UTF-8 sequence), everything else for itself
// with ASCII case ignored. "*.*" matches every name, also one without a dot.
// The list may hold several patterns separated by ";" (blanks
// before a pattern are ignored); the name matches when one of them does.
bool MatchesWildcard(std::string_view name, std::string_view patterns);

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_FILES_INTERNAL_WILDCARD_H_
