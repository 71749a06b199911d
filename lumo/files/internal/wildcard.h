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

// One pattern of the same syntax, without ";" lists: a ";" stands for
// itself like any other character.
bool MatchesSingleWildcard(std::string_view name, std::string_view pattern);

// A pattern applied to the entries of one directory. Names may hold "*",
// "?" and ";" like any other character (a file received as "Why?.pdf"), so
// when the directory has an entry named exactly as the pattern, that entry
// alone matches; only a name that does not exist is read as a pattern. "*"
// and "*.*" are never taken as names: they match every entry.
class DirectoryPatternMatcher {
 public:
  // Whether a ";" separates patterns (kList, as MatchesWildcard reads it) or
  // is an ordinary character (kSingle, as MatchesSingleWildcard reads it).
  enum class Syntax { kList, kSingle };

  // `entry_named_pattern` tells whether the directory holds an entry named
  // exactly `patterns`. `patterns` must outlive the matcher.
  DirectoryPatternMatcher(std::string_view patterns, bool entry_named_pattern,
                          Syntax syntax = Syntax::kList);

  bool Matches(std::string_view name) const;

 private:
  std::string_view patterns_;
  bool literal_;
  Syntax syntax_;
};

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_FILES_INTERNAL_WILDCARD_H_
