// Feeds arbitrary text to FilePath and the wildcard matcher and checks the
// properties every path operation keeps, whatever the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lumo/files/file_path.h"
#include "lumo/files/internal/wildcard.h"

namespace {

void Check(bool condition) {
  if (!condition) abort();
}

// The size test comes first because the subtraction would wrap for a suffix longer than the text.
// An empty suffix matches, so paths without an extension pass.
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line is the path, the rest a component or a pattern.
  const size_t newline = input.find('\n');
  // With no newline, the npos count takes the whole input as the path and the second part is
  // empty.
  const std::string_view first = input.substr(0, newline);
  const std::string_view second = newline == std::string_view::npos
                                      ? std::string_view()
                                      : input.substr(newline + 1);

  const lumo::FilePath path(first);
  // The input may hold NUL bytes, but the stored path must not.
  Check(path.value().find('\0') == std::string::npos);

  const lumo::FilePath stripped = path.StripTrailingSeparators();
  // Stripping must be idempotent: a second pass finds nothing more to remove.
  Check(stripped.StripTrailingSeparators() == stripped);

  const lumo::FilePath base = path.BaseName();
  Check(EndsWith(base.value(), path.Extension()));
  Check(EndsWith(base.value(), path.FinalExtension()));
  Check(path.Extension().size() >= path.FinalExtension().size());

  // Walking up always ends.
  lumo::FilePath dir = path;
  for (size_t steps = 0;; ++steps) {
    // The walk stops when DirName returns its own argument. A cycle would never get there, so the
    // bound turns it into an abort instead of a hang: a 3-character path may take steps 0 to 5.
    Check(steps <= path.value().size() + 2);
    const lumo::FilePath parent = dir.DirName();
    if (parent == dir) break;
    dir = parent;
  }

  std::vector<std::string> components;
  path.GetComponents(&components);
  for (const std::string& component : components) Check(!component.empty());
  // The results of these calls are ignored; they run so that a crash or sanitizer report can
  // surface.
  path.ReferencesParent();
  path.IsAbsolute();
  path.InsertBeforeExtension(second);
  path.RemoveExtension();
  path.RemoveFinalExtension();

  const lumo::FilePath joined = path.Append(second);
  lumo::FilePath relative;
  // Append need not produce a child of the path, for instance when the second part is empty, so
  // the parent relation is checked only once a relative path was found.
  if (path.AppendRelativePath(joined, &relative)) {
    Check(path.IsParent(joined));
  }
  // Parenthood is strict: a path is not its own parent.
  Check(!path.IsParent(path));

  Check(lumo::internal::MatchesWildcard(first, "*"));
  lumo::internal::MatchesWildcard(first, second);
  // A text is sure to match itself as a pattern only without these four characters, and the empty
  // text is left out as well.
  if (!first.empty() && first.find_first_of("*?; ") == std::string_view::npos) {
    Check(lumo::internal::MatchesWildcard(first, first));
  }
  return 0;
}
