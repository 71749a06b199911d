#include "lumo/files/internal/wildcard.h"

#include <cstddef>

#include "absl/strings/ascii.h"

namespace lumo {
namespace internal {

namespace {

// The length of the UTF-8 sequence starting at name[pos]: its lead byte and
// the continuation bytes that follow it.
size_t CharacterLength(std::string_view name, size_t pos) {
  size_t end = pos + 1;
  while (end < name.size() &&
         (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
    ++end;
  }
  return end - pos;
}

// One pattern without ";". Greedy matching with a single backtrack point:
// on a mismatch the last "*" takes one more character. Linear in practice,
// never worse than name length times pattern length.
bool MatchesOne(std::string_view name, std::string_view pattern) {
  if (pattern == "*.*") return true;
  size_t n = 0;
  size_t p = 0;
  size_t star = std::string_view::npos;  // Position after the last "*".
  size_t star_name = 0;  // Where the name stood when it was seen.
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = ++p;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += CharacterLength(name, n);
    } else if (p < pattern.size() &&
               absl::ascii_tolower(static_cast<unsigned char>(pattern[p])) ==
                   absl::ascii_tolower(static_cast<unsigned char>(name[n]))) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      star_name += CharacterLength(name, star_name);
      n = star_name;
      p = star;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool MatchesWildcard(std::string_view name, std::string_view spec) {
  while (true) {
    while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
    const size_t end = spec.find(';');
    const std::string_view pattern = spec.substr(0, end);
    if (!pattern.empty() && MatchesOne(name, pattern)) return true;
    if (end == std::string_view::npos) return false;
    spec.remove_prefix(end + 1);
  }
}

bool MatchesSingleWildcard(std::string_view name, std::string_view pattern) {
  return MatchesOne(name, pattern);
}

DirectoryPatternMatcher::DirectoryPatternMatcher(std::string_view patterns,
                                                 bool entry_named_pattern,
                                                 Syntax syntax)
    : patterns_(patterns),
      literal_(entry_named_pattern && patterns != "*" && patterns != "*.*"),
      syntax_(syntax) {}

bool DirectoryPatternMatcher::Matches(std::string_view name) const {
  if (literal_) return name == patterns_;
  return syntax_ == Syntax::kList ? MatchesWildcard(name, patterns_)
                                  : MatchesSingleWildcard(name, patterns_);
}

}  // namespace internal
}  // namespace lumo
