/*
 * Checks the string operations of FilePath, mostly by running tables of inputs and comparing each
 * result with a literal text. The loops use non-fatal EXPECT checks and stream the input into the
 * message, so one bad row is named and the later rows still run. Results are mostly compared
 * through value(), because FilePath equality folds the drive letter and would hide a change in its
 * case. Separators already in an input keep their form in the expected texts, while one inserted
 * by Append shows up as a backslash. The tests share no state, so their order does not matter.
 */
#include "lumo/files/file_path.h"

#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lumo/files/testing/file_test_util.h"

namespace lumo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One input and the text an operation should give for it.
struct Case {
  std::string input;
  std::string want;
};

TEST(FilePathTest, ConstructionCutsAtFirstNul) {
  // The explicit length of 3 keeps the NUL and the "b" inside the string. Without it the literal
  // would already end at the NUL and the cut would not be exercised.
  const std::string text("a\0b", 3);
  EXPECT_EQ(FilePath(text).value(), "a");
  EXPECT_EQ(FilePath::FromUTF8Unsafe(text).value(), "a");
  // Append cuts its component too, before joining, so nothing after the NUL reaches the result.
  EXPECT_EQ(FilePath("x").Append(text).value(), "x\\a");
}

TEST(FilePathTest, Constants) {
  EXPECT_EQ(std::string(FilePath::kSeparators), "\\/");
  // Two separators plus the terminating NUL, since the length comes from sizeof.
  EXPECT_EQ(FilePath::kSeparatorsLength, 3u);
  EXPECT_EQ(FilePath::kExtensionSeparator, '.');
  EXPECT_TRUE(FilePath::IsSeparator('\\'));
  EXPECT_TRUE(FilePath::IsSeparator('/'));
  EXPECT_FALSE(FilePath::IsSeparator(':'));
}

TEST(FilePathTest, StripTrailingSeparators) {
  const Case cases[] = {
      {"", ""},           {"/", "/"},           {"//", "//"},
      {"///", "/"},       {"////", "/"},        {"a/b//", "a/b"},
      {"a\\b\\", "a\\b"}, {"a", "a"},           {"C:\\\\", "C:\\\\"},
      {"C:\\", "C:\\"},   {"C:\\a\\", "C:\\a"}, {"C:", "C:"},
      {"C://", "C://"},   {"C:///", "C:/"},     {"//server/", "//server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.input).StripTrailingSeparators().value(), c.want)
        << "input: " << c.input;
  }
}

// The drive prefix is erased before the last separator is looked up, so "C:" leaves an empty name
// and "C:\" leaves only its separator. A separator at the very end is never cut off, which is why
// "/" and "//" come back whole.
TEST(FilePathTest, BaseName) {
  const Case cases[] = {
      {"", ""},
      {"a", "a"},
      {"a/b/", "b"},
      {"a/b/c", "c"},
      {"a\\b", "b"},
      {"C:\\", "\\"},
      {"C:", ""},
      {"C:a", "a"},
      {"C:\\a\\b", "b"},
      {"/", "/"},
      {"//", "//"},
      {"///", "/"},
      {"//server", "server"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.input).BaseName().value(), c.want)
        << "input: " << c.input;
  }
}

// Roots are fixed points: "/", "C:\" and "C:" return themselves, and GetComponents relies on that
// to end its upward walk. For "///a" the last separator is at index 2, so the text is cut to "//",
// and that pair then survives the final strip.
TEST(FilePathTest, DirName) {
  const Case cases[] = {
      {"", "."},
      {"a", "."},
      {"a/b/c", "a/b"},
      {"a/b/", "a"},
      {"a\\b", "a"},
      {"/a", "/"},
      {"/", "/"},
      {"C:a", "C:"},
      {"C:\\a", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:", "C:"},
      {"C:\\a\\b", "C:\\a"},
      {"//server/share", "//server"},
      {"//server", "//"},
      {"///a", "//"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.input).DirName().value(), c.want)
        << "input: " << c.input;
  }
}

// A suffix such as "xz" joins the extension before it only when that one has one to four
// characters: "abcd" qualifies, "abcde" does not, and the empty middle of "foo..gz" does not
// either. "zip" is not a joining suffix, so "foo.tar.zip" gives ".zip". Matching ignores case, but
// the result keeps the case of the input.
TEST(FilePathTest, Extension) {
  const Case cases[] = {
      {"a/b.tar.gz", ".tar.gz"},
      {"x.longname.gz", ".gz"},
      {"prefs.USER.JS", ".USER.JS"},
      {"prefs.user.js", ".user.js"},
      {"foo.TAR.GZ", ".TAR.GZ"},
      {"foo.tar.bz2", ".tar.bz2"},
      {"foo.tar.z", ".tar.z"},
      {"foo.abcd.xz", ".abcd.xz"},
      {"foo.abcde.xz", ".xz"},
      {"foo.tar.zip", ".zip"},
      {"foo..gz", ".gz"},
      {".gz", ".gz"},
      {"foo.", "."},
      {"a.b/c", ""},
      {"a.b/c.gz", ".gz"},
      {"a/.", ""},
      {"a/..", ""},
      {"noext", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.input).Extension(), c.want) << "input: " << c.input;
  }
}

// Double extensions are not joined here, so "prefs.user.js" gives only ".js".
TEST(FilePathTest, FinalExtension) {
  const Case cases[] = {
      {"a/b.tar.gz", ".gz"},    {"a.b/c", ""}, {"foo.", "."},
      {"prefs.user.js", ".js"}, {"..", ""},    {"x", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.input).FinalExtension(), c.want)
        << "input: " << c.input;
  }
}

// "a.b/c" must come back unchanged: its only dot belongs to the directory, and the base name has
// no extension. ".gz" is all extension, so nothing remains.
TEST(FilePathTest, RemoveExtension) {
  const Case cases[] = {
      {"a.b/c.tar.gz", "a.b/c"}, {"a.b/c", "a.b/c"}, {"a/b.txt", "a/b"},
      {"foo.", "foo"},           {".gz", ""},        {"..", ".."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FilePath(c.input).RemoveExtension().value(), c.want)
        << "input: " << c.input;
  }
  // The first row repeats an input from the table above to show the difference: only ".gz" goes
  // and ".tar" stays.
  const Case final_cases[] = {
      {"a.b/c.tar.gz", "a.b/c.tar"},
      {"a.b/c", "a.b/c"},
      {"x.y", "x"},
  };
  for (const Case& c : final_cases) {
    EXPECT_EQ(FilePath(c.input).RemoveFinalExtension().value(), c.want)
        << "input: " << c.input;
  }
}

// Without an extension the suffix lands at the end, as in "a.b/c_x", not before the dot of the
// directory.
TEST(FilePathTest, InsertBeforeExtension) {
  struct InsertCase {
    std::string input;
    std::string suffix;
    std::string want;
  };
  const InsertCase cases[] = {
      {"a/b.tar.gz", "_1", "a/b_1.tar.gz"},
      {"report.txt", " (2)", "report (2).txt"},
      {"a.b/c", "_x", "a.b/c_x"},
      {"..", "x", ""},
      {".", "x", ""},
      {"", "x", ""},
      {"a/b.txt", "", "a/b.txt"},
  };
  for (const InsertCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).InsertBeforeExtension(c.suffix).value(), c.want)
        << "input: " << c.input;
  }
}

// Trailing separators are stripped before joining, so "a/" and "a\\" both end up with one
// backslash. A root keeps its separator and gets no second one. The component itself is not
// inspected, hence "a\/abs".
TEST(FilePathTest, Append) {
  struct AppendCase {
    std::string path;
    std::string component;
    std::string want;
  };
  const AppendCase cases[] = {
      {"a", "b", "a\\b"},       {"a/", "b", "a\\b"},    {"a\\\\", "b", "a\\b"},
      {"C:", "b", "C:b"},       {"C:\\", "b", "C:\\b"}, {".", "b", "b"},
      {"", "b", "b"},           {"a", "", "a"},         {"/", "b", "/b"},
      {"a", "/abs", "a\\/abs"}, {".", "", "."},         {"//", "b", "//b"},
  };
  for (const AppendCase& c : cases) {
    EXPECT_EQ(FilePath(c.path).Append(c.component).value(), c.want)
        << c.path << " + " << c.component;
    // The FilePath overload has to agree with the string overload on every row.
    EXPECT_EQ(FilePath(c.path).Append(FilePath(c.component)).value(), c.want)
        << c.path << " + " << c.component;
  }
}

TEST(FilePathTest, GetComponents) {
  struct ComponentsCase {
    std::string input;
    std::vector<std::string> want;
  };
  const ComponentsCase cases[] = {
      {"C:\\a\\b", {"C:", "\\", "a", "b"}},
      {"/a/b/", {"/", "a", "b"}},
      {"a/b", {"a", "b"}},
      {"a", {"a"}},
      {".", {}},
      {"", {}},
      {"/", {"/"}},
      {"C:a", {"C:", "a"}},
      {"//server/share", {"//", "server", "share"}},
      {"a//b", {"a", "b"}},
  };
  for (const ComponentsCase& c : cases) {
    // The old entry must disappear, even for "" and ".", which yield no components.
    std::vector<std::string> components = {"stale"};
    FilePath(c.input).GetComponents(&components);
    EXPECT_THAT(components, ElementsAreArray(c.want)) << "input: " << c.input;
  }
}

// Only the drive letter folds; the two separator characters are different bytes and compare
// unequal.
TEST(FilePathTest, EqualityFoldsOnlyTheDriveLetter) {
  EXPECT_EQ(FilePath("C:\\a"), FilePath("c:\\a"));
  EXPECT_NE(FilePath("C:\\a"), FilePath("C:\\A"));
  EXPECT_NE(FilePath("a"), FilePath("A"));
  EXPECT_NE(FilePath("C:\\a"), FilePath("C:/a"));
  EXPECT_EQ(FilePath(""), FilePath());
}

TEST(FilePathTest, OrderIsByteOrder) {
  // "B" is 0x42 and "a" is 0x61; folding the case would reverse this order.
  EXPECT_LT(FilePath("B"), FilePath("a"));
  EXPECT_FALSE(FilePath("a") < FilePath("B"));
  // Bytes above 0x7F sort after ASCII.
  EXPECT_LT(FilePath("z"), FilePath("\xC3\xA9"));
}

// Whole components are compared, so "/a" is no parent of "/ab/c" although the text starts alike. A
// path is not its own parent, and "" and "." have no components and so are parents of nothing.
TEST(FilePathTest, AppendRelativePath) {
  struct RelativeCase {
    std::string parent;
    std::string child;
    bool is_parent;
    std::string appended_to_x;  // the result of appending into "x"
  };
  const RelativeCase cases[] = {
      {"C:\\a", "c:\\a\\b", true, "x\\b"},
      {"/a", "/a", false, "x"},
      {"/a", "/a/b/c", true, "x\\b\\c"},
      {"/a", "/ab/c", false, "x"},
      {"a", "a/b", true, "x\\b"},
      {"a/b", "a", false, "x"},
      {"", "a", false, "x"},
      {".", "a", false, "x"},
      {"C:\\a", "D:\\a\\b", false, "x"},
      {"/A", "/a/b", false, "x"},
      {"/a/", "/a/b/", true, "x\\b"},
      // A first component that only starts like a drive compares exactly.
      {"./c:x", "./C:X/b", false, "x"},
      {"./c:x", "./c:x/b", true, "x\\b"},
  };
  for (const RelativeCase& c : cases) {
    // Starting from "x" shows both outcomes: components are added after it on success, and it
    // stays as it was on failure.
    FilePath out("x");
    EXPECT_EQ(FilePath(c.parent).AppendRelativePath(FilePath(c.child), &out),
              c.is_parent)
        << c.parent << " / " << c.child;
    EXPECT_EQ(out.value(), c.appended_to_x) << c.parent << " / " << c.child;
    // IsParent passes a null output path, so this also covers the call without a result.
    EXPECT_EQ(FilePath(c.parent).IsParent(FilePath(c.child)), c.is_parent);
  }
}

// A single leading separator is not enough without a drive, and a drive without a separator after
// it is not enough either.
TEST(FilePathTest, IsAbsolute) {
  struct BoolCase {
    std::string input;
    bool want;
  };
  const BoolCase cases[] = {
      {"C:\\x", true}, {"C:/x", true},     {"C:x", false},
      {"C:", false},   {"//server", true}, {"\\\\server", true},
      {"/x", false},   {"x", false},       {"", false},
  };
  for (const BoolCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).IsAbsolute(), c.want) << "input: " << c.input;
  }
}

// "a..b/c" contains ".." but its component also holds letters, so it does not count. "a/. ." has
// only dots and blanks, but no two adjacent dots.
TEST(FilePathTest, ReferencesParent) {
  struct BoolCase {
    std::string input;
    bool want;
  };
  const BoolCase cases[] = {
      {"a/../b", true}, {"...", true},   {"a..b/c", false}, {"..", true},
      {"a/..", true},   {"a/.. ", true}, {"a/. .", false},  {"a/b", false},
      {"../x", true},   {"..\\x", true}, {"a/..b", false},  {"a/\t..\n", true},
  };
  for (const BoolCase& c : cases) {
    EXPECT_EQ(FilePath(c.input).ReferencesParent(), c.want)
        << "input: " << c.input;
  }
}

TEST(FilePathTest, WideConversionsRoundTrip) {
  // Covers two-byte characters and one four-byte character, which becomes a surrogate pair in
  // UTF-16.
  const std::string utf8 = "dir\\\xC3\xA9t\xC3\xA9\\\xF0\x9F\x98\x80.txt";
  const FilePath path(utf8);
  const std::u16string wide = path.AsWideCharUnsafe();
  EXPECT_EQ(wide, u"dir\\\u00e9t\u00e9\\\U0001F600.txt");
  EXPECT_EQ(FilePath::FromWideCharUnsafe(wide), path);
  EXPECT_EQ(path.AsUTF8Unsafe(), utf8);
  // A lone surrogate cannot be kept; it becomes U+FFFD.
  EXPECT_EQ(FilePath::FromWideCharUnsafe(std::u16string(1, 0xD800)).value(),
            "\xEF\xBF\xBD");
}

TEST(FilePathTest, ValueAccessors) {
  FilePath path("a/b");
  EXPECT_FALSE(path.empty());
  // Only the new object is read from here on, as the content of a moved-from string is
  // unspecified.
  FilePath moved(std::move(path));
  EXPECT_EQ(moved.value(), "a/b");
  moved.clear();
  EXPECT_TRUE(moved.empty());
  std::vector<std::string> components;
  FilePath("a/b/c").GetComponents(&components);
  EXPECT_THAT(components, ElementsAre("a", "b", "c"));
}

}  // namespace
}  // namespace lumo
