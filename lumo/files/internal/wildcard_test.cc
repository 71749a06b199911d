/*
 * Runs tables of names and patterns through the matching functions and DirectoryPatternMatcher,
 * with the expected answer in each row. The first table covers lists split at semicolons, the
 * second patterns that may also be the name of an entry, the third semicolons read as plain
 * characters. A failing row prints its name and pattern, so it can be found without an index.
 */
#include "lumo/files/internal/wildcard.h"

#include <string>

#include "gtest/gtest.h"

namespace lumo {
namespace internal {
namespace {

TEST(WildcardTest, Matches) {
  struct Case {
    std::string name;
    std::string spec;
    bool want;
  };
  // In "mississippi" the last "*" tries "pi" at index 8, fails on the second "p", takes one more
  // character and matches from index 9. Empty patterns are skipped, which is why "" and ";" match
  // nothing.
  const Case cases[] = {
      {"a.txt", "*", true},
      {"", "*", true},
      {"a.txt", "*.txt", true},
      {"A.TXT", "*.txt", true},
      {"a.txt", "*.TXT", true},
      {"a.txtx", "*.txt", false},
      {"a.txt.bak", "*.txt", false},
      {"noext", "*.*", true},
      {"a.b", "*.*", true},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"a\xC3\xA9"
       "c",
       "a?c", true},  // One character, two bytes.
      {"report (1).tar.gz", "report*.gz", true},
      {"aaa", "a*a*a", true},
      {"aa", "a*a*a", false},
      {"mississippi", "m*iss*pi", true},
      {"x.dat", "*.txt;*.dat", true},
      {"x.dat", "*.txt; *.dat", true},
      {"x.doc", "*.txt;*.dat", false},
      {"x", "", false},
      {"x", ";", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"abc", "abc*", true},
      {"abc", "**c", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchesWildcard(c.name, c.spec), c.want)
        << c.name << " vs " << c.spec;
  }
}

TEST(WildcardTest, AnExistingNameMatchesOnlyItself) {
  struct Case {
    std::string pattern;
    bool entry_named_pattern;
    std::string name;
    bool want;
  };
  // As a list, "a;b" would accept "a"; with the flag set the whole text is one name, compared byte
  // for byte.
  const Case cases[] = {
      {"Why?.pdf", true, "Why?.pdf", true},
      {"Why?.pdf", true, "WhyX.pdf", false},
      {"Why?.pdf", false, "WhyX.pdf", true},
      {"a;b", true, "a", false},
      {"a;b", true, "a;b", true},
      // Exact, not ignoring case: another name is another file.
      {"x*", true, "X*", false},
      // The every-name patterns stay patterns.
      {"*", true, "other", true},
      {"*.*", true, "other", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPatternMatcher(c.pattern, c.entry_named_pattern)
                  .Matches(c.name),
              c.want)
        << c.name << " vs " << c.pattern;
  }
}

TEST(WildcardTest, SingleSyntaxTakesSemicolonsAsCharacters) {
  struct Case {
    std::string pattern;
    std::string name;
    bool want;
  };
  // Read as a list, "notes; *" would accept "a.txt" through its second pattern "*"; here the name
  // needs the "notes; " prefix.
  const Case cases[] = {
      {"notes; *", "a.txt", false}, {"notes; *", "notes; draft", true},
      {"notes;*", "notes", false},  {"*;*", "plain", false},
      {"*;*", "a;b", true},         {"*.txt", "A.TXT", true},
      {"?eep.*", "keep.txt", true}, {"*", "anything", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DirectoryPatternMatcher(c.pattern, false,
                                      DirectoryPatternMatcher::Syntax::kSingle)
                  .Matches(c.name),
              c.want)
        << c.name << " vs " << c.pattern;
    EXPECT_EQ(MatchesSingleWildcard(c.name, c.pattern), c.want)
        << c.name << " vs " << c.pattern;
  }
}

TEST(WildcardTest, LongInputsStayFast) {
  // Only the last star is ever retried, so the work is bounded by name
  // length times pattern length, never exponential.
  const std::string name(5000, 'a');
  // With no "b" in the name, the last star takes one character after another up to the end before
  // the match fails.
  EXPECT_FALSE(MatchesWildcard(name, "*a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(MatchesWildcard(name + "b", "*a*a*a*a*a*a*a*a*b"));
}

}  // namespace
}  // namespace internal
}  // namespace lumo
