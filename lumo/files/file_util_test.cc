/*
 * Runs the file helpers, the directory enumerator and the scoped temporary directory against the
 * real file system and compares what is on disk afterwards with what should be there. A test
 * builds a small tree with the fixture's helpers, makes a call, then checks its result, the error
 * it left and the remaining tree, because a refused or failed call must also leave the right
 * entries behind. Error checks depend on order: the last error is thread or process state, so
 * tests clear it before the call under test and read it soon after. The enumerator tests reuse the
 * same fixture and add a walker that turns results into comparable relative names. The
 * ScopedTempDir tests stand apart from the fixture, since the fixture itself relies on that class.
 */
#include "lumo/files/file_util.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lumo/files/file_enumerator.h"
#include "lumo/files/scoped_temp_dir.h"
#include "lumo/files/testing/file_test_util.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using testing_files::Native;
using testing_files::ReadText;
using testing_files::WriteText;

// Every test works in a fresh temporary directory of its own.
class FileUtilTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs with an empty root
  // path.
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  const FilePath& root() const { return temp_dir_.GetPath(); }
  FilePath At(const std::string& relative) const {
    // Relative names use "/"; FilePath joins them with its own backslash.
    FilePath path = root();
    // Iterating an fs::path yields its components, so "a/b.txt" appends "a" and then "b.txt". An
    // empty string yields none, which is why Tree("") lists the whole root.
    for (const auto& part : fs::path(relative))
      path = path.Append(part.string());
    return path;
  }
  void MakeFile(const std::string& relative, const std::string& text = "x") {
    // Parents are made first, and existing ones are accepted, so calls may share directories in
    // any order. A failed ASSERT in a helper leaves just the helper: the test goes on and reports
    // its own failures as well.
    ASSERT_TRUE(CreateDirectoryA(At(relative).DirName()));
    ASSERT_TRUE(WriteText(At(relative), text));
  }
  void MakeReadOnly(const std::string& relative) {
    ASSERT_TRUE(testing_files::MakeReadOnly(At(relative)));
  }
  bool IsReadOnly(const std::string& relative) {
    return testing_files::IsReadOnly(At(relative));
  }
  // Every entry below `dir` as "/"-separated relative names; directories end
  // in "/".
  std::set<std::string> Tree(const std::string& dir) {
    // The iterator's order is unspecified; the sorted set makes trees comparable with ==. The
    // iterator is built without an error_code, so a missing `dir` throws instead of looking like
    // an empty tree.
    std::set<std::string> entries;
    const fs::path base = Native(At(dir));
    for (const auto& entry : fs::recursive_directory_iterator(base)) {
      std::string name = entry.path().lexically_relative(base).generic_string();
      // is_directory() follows symbolic links, hence the second condition: a link to a directory
      // is listed without the slash, like a file.
      if (entry.is_directory() && !entry.is_symlink()) name += "/";
      entries.insert(name);
    }
    return entries;
  }

  // There is no TearDown: GoogleTest builds a new fixture object for each test, and this member's
  // destructor removes the directory with all it holds.
  ScopedTempDir temp_dir_;
};

// Whether `name` is `prefix` followed by one or more decimal digits. (The
// regular expressions of GoogleTest differ between systems.)
::testing::AssertionResult IsPrefixAndDigits(const std::string& name,
                                             const std::string& prefix) {
  // The length check is what demands at least one digit. For "pre_" with prefix "pre_" the search
  // would start at the end of the name and find no wrong character, so without this check the bare
  // prefix would pass.
  if (name.size() > prefix.size() &&
      name.compare(0, prefix.size(), prefix) == 0 &&
      name.find_first_not_of("0123456789", prefix.size()) ==
          std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << '"' << name << "\" is not " << prefix << "<digits>";
}

// A path of `length` characters below `root`.
FilePath LongPath(const FilePath& root, size_t length) {
  // One character is taken off for the separator that Append adds: with a root of 40 characters
  // and a length of 260, the name gets 219, and 40 + 1 + 219 = 260. The subtraction is unsigned,
  // so the root must be shorter than `length` - 1.
  std::string name(length - root.value().size() - 1, 'n');
  return root.Append(name);
}

TEST_F(FileUtilTest, Queries) {
  MakeFile("file.txt", "12345");
  EXPECT_TRUE(PathExists(At("file.txt")));
  EXPECT_FALSE(DirectoryExists(At("file.txt")));
  EXPECT_TRUE(DirectoryExists(root()));
  EXPECT_FALSE(PathExists(At("missing")));
  EXPECT_FALSE(DirectoryExists(At("missing")));
  EXPECT_TRUE(PathIsWritable(root()));
  EXPECT_FALSE(PathIsWritable(At("missing")));
  // A trailing separator is only a spelling.
  EXPECT_TRUE(DirectoryExists(FilePath(root().value() + "\\")));

  // -7 is a size no file can have. It shows below that a failed query leaves the output alone,
  // where 0 could be mistaken for a result.
  int64_t size = -7;
  EXPECT_TRUE(GetFileSize(At("file.txt"), &size));
  EXPECT_EQ(size, 5);
  size = -7;
  EXPECT_FALSE(GetFileSize(At("missing"), &size));
  EXPECT_EQ(size, -7);

  File::Info info;
  // Set to the opposite of what is true for the root, so that a write by GetFileInfo would show.
  info.is_symbolic_link = true;
  ASSERT_TRUE(GetFileInfo(root(), &info));
  EXPECT_TRUE(info.is_directory);
  EXPECT_TRUE(info.is_symbolic_link);  // Left as it was.
  // The hour of slack allows for coarse file times and small clock differences; the check is meant
  // to catch a wrong epoch or unit.
  EXPECT_GT(info.last_modified, absl::Now() - absl::Hours(1));

  EXPECT_FALSE(IsDirectoryEmpty(root()));
  ASSERT_TRUE(CreateDirectoryA(At("empty")));
  EXPECT_TRUE(IsDirectoryEmpty(At("empty")));
}

TEST_F(FileUtilTest, SpecialDirectories) {
  FilePath temp;
  ASSERT_TRUE(GetTempDir(&temp));
  EXPECT_TRUE(DirectoryExists(temp));
  // Callers compare this path with DirName() of files made in it, as the temporary file test does,
  // so a trailing separator would break such comparisons.
  EXPECT_EQ(temp, temp.StripTrailingSeparators());

  const FilePath home = GetHomeDir();
  EXPECT_FALSE(home.empty());
  EXPECT_TRUE(DirectoryExists(home));

  FilePath cwd;
  // The current directory belongs to the whole process. It is saved here and put back at the end,
  // before the fixture removes root(): Windows does not delete a directory that is some process's
  // current one, and later tests would start in a missing place.
  ASSERT_TRUE(GetCurrentDirectoryA(&cwd));
  ASSERT_TRUE(SetCurrentDirectoryA(root()));
  FilePath now;
  EXPECT_TRUE(GetCurrentDirectoryA(&now));
  // Both sides go through the absolute form, because the system may report the directory in
  // another spelling than the one it was given.
  EXPECT_EQ(now, MakeAbsoluteFilePath(root()));
  // Relative paths are resolved against the current directory.
  MakeFile("a/b.txt");
  EXPECT_EQ(MakeAbsoluteFilePath(FilePath("a\\.\\b.txt")),
            MakeAbsoluteFilePath(At("a/b.txt")));
  // Resolving needs an existing entry; an empty path is the failure result, as there is no
  // separate error output.
  EXPECT_TRUE(MakeAbsoluteFilePath(FilePath("missing")).empty());
  EXPECT_FALSE(SetCurrentDirectoryA(At("missing")));
  ASSERT_TRUE(SetCurrentDirectoryA(cwd));
}

TEST_F(FileUtilTest, CreateDirectoryMakesEveryLevel) {
  File::Error error = File::kFileOk;
  ASSERT_TRUE(CreateDirectoryAndGetError(At("a/b/c"), &error));
  EXPECT_EQ(error, File::kFileOk);
  EXPECT_TRUE(DirectoryExists(At("a")));
  EXPECT_TRUE(DirectoryExists(At("a/b")));
  EXPECT_TRUE(DirectoryExists(At("a/b/c")));
  // Existing directories are fine.
  EXPECT_TRUE(CreateDirectoryA(At("a/b")));
  EXPECT_TRUE(CreateDirectoryA(root()));
}

TEST_F(FileUtilTest, CreateDirectoryRefusesOverLongPathsAtOnce) {
  // Too long by one character, by a level, and by far (120 KB of levels,
  // which used to cost a recursion and a copy of the path per level).
  std::string deep = root().value();
  while (deep.size() < 120000) deep += "\\d";
  struct Case {
    FilePath path;
  };
  // The three cases place the excess differently: 260 characters in a single level, 200 + 1 + 100
  // = 301 where the parent alone would be short enough to create, and a very deep path. The second
  // would leave a directory behind if the length were checked level by level.
  for (const Case& c :
       {Case{LongPath(root(), 260)},
        Case{LongPath(root(), 200).Append(std::string(100, 'd'))},
        Case{FilePath(deep)}}) {
    File::Error error = File::kFileOk;
    testing_files::SetLastError(0);
    EXPECT_FALSE(CreateDirectoryAndGetError(c.path, &error));
    EXPECT_EQ(testing_files::LastError(), internal::kErrorNameTooLong);
    // File::Error has the general failure here; the precise reason is available from the last
    // error alone.
    EXPECT_EQ(error, File::kFileErrorFailed);
  }
  // Nothing was made on the way.
  EXPECT_TRUE(IsDirectoryEmpty(root()));
  // 259 characters are still fine.
  EXPECT_TRUE(CreateDirectoryA(LongPath(root(), 259)));
}

TEST_F(FileUtilTest, CreateDirectoryOverAFileFails) {
  MakeFile("file");
  struct Case {
    std::string path;
  };
  // The file stands as the target itself, as its direct parent, and as an ancestor above a level
  // that does not exist. All three must end with the same pair of errors, so a caller need not
  // know which level was blocked.
  for (const Case& c : {Case{"file"}, Case{"file/sub"}, Case{"file/sub/x"}}) {
    File::Error error = File::kFileOk;
    testing_files::SetLastError(0);
    EXPECT_FALSE(CreateDirectoryAndGetError(At(c.path), &error)) << c.path;
    EXPECT_EQ(error, File::kFileErrorNotADirectory) << c.path;
    // The two channels differ on purpose in this check: the output says "not a directory", while
    // the last error says that something exists in the way.
    EXPECT_EQ(testing_files::LastError(), internal::kErrorFileExists) << c.path;
  }
  EXPECT_FALSE(CreateDirectoryA(At("file")));
  EXPECT_EQ(ReadText(At("file")), "x");
}

TEST_F(FileUtilTest, DeleteMissingPathSucceeds) {
  // Deleting is judged by the end state: if nothing is there afterwards, it succeeded. This holds
  // for a missing parent and for an empty path as well.
  EXPECT_TRUE(DeleteFileA(At("missing"), false));
  EXPECT_TRUE(DeleteFileA(At("missing/deeper"), true));
  EXPECT_TRUE(DeleteFileA(FilePath(), true));
}

TEST_F(FileUtilTest, DeleteDirectoryNeedsRecursionForContents) {
  MakeFile("dir/a.txt");
  MakeFile("dir/sub/b.txt");
  testing_files::SetLastError(0);
  EXPECT_FALSE(DeleteFileA(At("dir"), false));
  EXPECT_EQ(testing_files::LastError(), testing_files::kErrorDirectoryNotEmpty);
  // The refusal must come before any content goes; a.txt would be the first to be lost if the call
  // emptied the directory as far as it could.
  EXPECT_EQ(Tree("dir"), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));

  ASSERT_TRUE(DeleteFileA(At("dir/a.txt"), false));
  EXPECT_FALSE(PathExists(At("dir/a.txt")));
  ASSERT_TRUE(CreateDirectoryA(At("lone")));
  // An empty directory needs no recursion, so `false` means "do not touch contents", not "files
  // only".
  EXPECT_TRUE(DeleteFileA(At("lone"), false));
  EXPECT_FALSE(PathExists(At("lone")));
}

TEST_F(FileUtilTest, RecursiveDeleteRemovesReadOnlyEntries) {
  // The files are made before any directory is marked, because on POSIX systems a read-only
  // directory takes no new entries.
  MakeFile("dir/ro.txt");
  MakeFile("dir/sub/deep/ro2.txt");
  MakeFile("dir/sub/plain.txt");
  MakeReadOnly("dir/ro.txt");
  MakeReadOnly("dir/sub/deep/ro2.txt");
  // Read-only directories too: their entries could not go otherwise.
  MakeReadOnly("dir/sub/deep");
  MakeReadOnly("dir/sub");
#if !defined(_WIN32)
  // Wine keeps no read-only attribute on a directory.
  ASSERT_TRUE(IsReadOnly("dir/sub"));
#endif

  // To get through, the delete has to lift the attribute from a directory before removing its
  // entries, and not just from the files it meets.
  EXPECT_TRUE(DeleteFileRecursively(At("dir")));
  EXPECT_FALSE(PathExists(At("dir")));
  EXPECT_TRUE(DirectoryExists(root()));

  // A read-only file alone, too.
  MakeFile("ro");
  MakeReadOnly("ro");
  EXPECT_TRUE(DeleteFileA(At("ro"), false));
  EXPECT_FALSE(PathExists(At("ro")));
}

TEST_F(FileUtilTest, PatternDeleteTouchesOnlyMatches) {
  // The names probe the matcher: B.TMP must match despite its case, a.tmpx must not because the
  // pattern covers the whole name, and sub.tmp is a directory whose own name matches.
  MakeFile("dir/a.tmp");
  MakeFile("dir/B.TMP");
  MakeFile("dir/keep.txt");
  MakeFile("dir/a.tmpx");
  MakeFile("dir/sub.tmp/inner.tmp");
  MakeFile("dir/sub.tmp/inner.txt");
  MakeFile("dir/other/c.tmp");

  // Not recursive: matching files only; directories stay.
  ASSERT_TRUE(DeleteFileA(At("dir/*.tmp"), false));
  EXPECT_EQ(Tree("dir"),
            (std::set<std::string>{"a.tmpx", "keep.txt", "other/",
                                   "other/c.tmp", "sub.tmp/",
                                   "sub.tmp/inner.tmp", "sub.tmp/inner.txt"}));

  // Recursive: a matching directory loses its matching entries; it cannot
  // go itself while others remain, and that is the reported failure.
  EXPECT_FALSE(DeleteFileA(At("dir/*.tmp"), true));
  // The pattern applies again inside sub.tmp, so inner.tmp goes and inner.txt stays. other/c.tmp
  // survives although it matches, because the directory "other" does not match and is not entered.
  EXPECT_EQ(Tree("dir"), (std::set<std::string>{"a.tmpx", "keep.txt", "other/",
                                                "other/c.tmp", "sub.tmp/",
                                                "sub.tmp/inner.txt"}));

  // "?" stands for one character, so "?eep.*" takes keep.txt here and nothing else.
  ASSERT_TRUE(DeleteFileA(At("dir/?eep.*"), false));
  EXPECT_FALSE(PathExists(At("dir/keep.txt")));
  // No match at all is not a failure.
  EXPECT_TRUE(DeleteFileA(At("dir/*.none"), true));
}

TEST_F(FileUtilTest, PatternDeleteTakesSemicolonsAsCharacters) {
  MakeFile("dir/a.txt");
  MakeFile("dir/notes; draft");
  MakeFile("dir/sub/b.txt");
  // Read as a list, "notes; *" would hold a bare "*" that matches every
  // entry. It is one pattern, and matches only names that start so.
  EXPECT_TRUE(DeleteFileA(At("dir/notes; *"), true));
  EXPECT_EQ(Tree("dir"), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));
  // By now no name in dir holds a semicolon, so both calls match nothing and still succeed. Split
  // at the semicolon, "*;*" would wipe the directory and "x;*.txt" would take a.txt.
  EXPECT_TRUE(DeleteFileA(At("dir/*;*"), true));
  EXPECT_TRUE(DeleteFileA(At("dir/x;*.txt"), false));
  EXPECT_EQ(Tree("dir"), (std::set<std::string>{"a.txt", "sub/", "sub/b.txt"}));
}

TEST_F(FileUtilTest, DeletingDotOrDotDotIsRefusedBeforeAnythingGoes) {
  MakeFile("d/a.txt");
  MakeFile("d/sub/b.txt");
  // The snapshot covers the whole root, not just "d", since "d/.." names the root itself and a
  // wrong delete would reach beyond "d".
  const std::set<std::string> before = Tree("");
  // The last path ends in "/./", so the final component is still "." once trailing separators are
  // ignored, and a forward slash counts as a separator too.
  for (const FilePath& path :
       {At("d").Append("."), At("d").Append(".."), At("d/sub").Append(".."),
        FilePath(At("d").value() + "/./")}) {
    // The refusal may not depend on the flag: without recursion a full directory would survive
    // anyway, but with a different error.
    for (bool recursive : {false, true}) {
      testing_files::SetLastError(0);
      EXPECT_FALSE(DeleteFileA(path, recursive)) << path.value();
      EXPECT_EQ(testing_files::LastError(), internal::kErrorInvalidArgument)
          << path.value();
      EXPECT_EQ(Tree(""), before) << path.value();
    }
  }
}

TEST_F(FileUtilTest, LongAndParentPathsAreRefused) {
  MakeFile("src.txt", "data");
  const FilePath long_path = LongPath(root(), 260);
  ASSERT_EQ(long_path.value().size(), 260u);

  testing_files::SetLastError(0);
  EXPECT_FALSE(DeleteFileA(long_path, false));
  EXPECT_EQ(testing_files::LastError(), internal::kErrorNameTooLong);
  EXPECT_FALSE(CopyFileA(At("src.txt"), long_path));
  // The source here is a file, yet the long target alone is reason enough to refuse, so none of
  // these calls gets as far as the source.
  EXPECT_FALSE(CopyDirectory(At("src.txt"), long_path, false));
  EXPECT_FALSE(Move(At("src.txt"), long_path));
  EXPECT_FALSE(DeleteFileAfterReboot(long_path));
  EXPECT_EQ(testing_files::LastError(), internal::kErrorNameTooLong);
  EXPECT_FALSE(PathExists(long_path));

  ASSERT_TRUE(CreateDirectoryA(At("sub")));
  // "sub" exists, so the system itself could resolve this path to dst.txt in the root. The calls
  // must refuse it for its "..", not because a parent is missing.
  const FilePath climbing = At("sub").Append("..").Append("dst.txt");
  testing_files::SetLastError(0);
  EXPECT_FALSE(CopyFileA(At("src.txt"), climbing));
  EXPECT_EQ(testing_files::LastError(), internal::kErrorAccessDenied);
  EXPECT_FALSE(Move(At("src.txt"), climbing));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorAccessDenied);
  // Neither call may have written through the climbing path, and the refused move must have left
  // its source alone.
  EXPECT_FALSE(PathExists(At("dst.txt")));
  EXPECT_EQ(ReadText(At("src.txt")), "data");

  // Directory copies too, either end.
  MakeFile("tree/t.txt");
  // This names the existing directory "tree", so a refusal can only come from the ".." in the
  // source path.
  const FilePath climbing_tree = At("sub").Append("..").Append("tree");
  for (bool recursive : {false, true}) {
    testing_files::SetLastError(0);
    EXPECT_FALSE(CopyDirectory(At("tree"), climbing, recursive));
    EXPECT_EQ(testing_files::LastError(), internal::kErrorAccessDenied);
    EXPECT_FALSE(CopyDirectoryExcl(At("tree"), climbing, recursive));
    EXPECT_EQ(testing_files::LastError(), internal::kErrorAccessDenied);
    EXPECT_FALSE(CopyDirectory(climbing_tree, At("copy"), recursive));
    EXPECT_EQ(testing_files::LastError(), internal::kErrorAccessDenied);
  }
  EXPECT_FALSE(PathExists(At("dst.txt")));
  EXPECT_FALSE(PathExists(At("copy")));

  // 259 characters are still fine.
  const FilePath just_short = LongPath(root(), 259);
  // Together with the 260-character path above this fixes the limit from both sides. The copy is
  // deleted again as proof that a path of this length can also be removed.
  EXPECT_TRUE(CopyFileA(At("src.txt"), just_short));
  EXPECT_TRUE(DeleteFileA(just_short, false));
}

TEST_F(FileUtilTest, CopyFile) {
  MakeFile("src.txt", "contents");
  // The source is read-only so that a copy which simply carried over attributes would be noticed:
  // such a target could not be replaced or edited later.
  MakeReadOnly("src.txt");
  ASSERT_TRUE(CopyFileA(At("src.txt"), At("dst.txt")));
  EXPECT_EQ(ReadText(At("dst.txt")), "contents");
  // The copy is writable although its source is not.
  EXPECT_FALSE(IsReadOnly("dst.txt"));
  EXPECT_TRUE(IsReadOnly("src.txt"));

  // An existing target is replaced.
  MakeFile("other.txt", "longer old contents");
  ASSERT_TRUE(CopyFileA(At("src.txt"), At("other.txt")));
  EXPECT_EQ(ReadText(At("other.txt")), "contents");

  // Nothing is left behind beside the target.
  EXPECT_EQ(Tree(""),
            (std::set<std::string>{"dst.txt", "other.txt", "src.txt"}));
}

TEST_F(FileUtilTest, FailedCopyFileLeavesNoTarget) {
  MakeFile("dst.txt", "old");
  testing_files::SetLastError(0);
  EXPECT_FALSE(CopyFileA(At("missing"), At("new.txt")));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorNotFound);
  EXPECT_FALSE(PathExists(At("new.txt")));

  // The existing target must outlive a copy that cannot read its source, so it may not be emptied
  // or removed before the source is known to be good.
  EXPECT_FALSE(CopyFileA(At("missing"), At("dst.txt")));
  EXPECT_EQ(ReadText(At("dst.txt")), "old");

  // A directory cannot be copied as a file, nor a file onto a directory.
  ASSERT_TRUE(CreateDirectoryA(At("dir")));
  EXPECT_FALSE(CopyFileA(At("dir"), At("new.txt")));
  EXPECT_FALSE(PathExists(At("new.txt")));
  // The file must not slip into the directory as dir/dst.txt either; the target path is taken
  // literally when single files are copied.
  EXPECT_FALSE(CopyFileA(At("dst.txt"), At("dir")));
  EXPECT_TRUE(DirectoryExists(At("dir")));
  EXPECT_TRUE(IsDirectoryEmpty(At("dir")));
  // Into a missing directory.
  EXPECT_FALSE(CopyFileA(At("dst.txt"), At("nodir/x.txt")));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorNotFound);
  EXPECT_EQ(Tree(""), (std::set<std::string>{"dir/", "dst.txt"}));
}

TEST_F(FileUtilTest, CopyDirectoryIntoMissingTargetMakesTheCopy) {
  MakeFile("src/a.txt", "A");
  MakeFile("src/sub/b.txt", "B");
  MakeFile("src/sub/deeper/c.txt", "C");
  ASSERT_TRUE(CreateDirectoryA(At("src/empty")));

  ASSERT_TRUE(CopyDirectory(At("src"), At("dst"), true));
  // Tree lists directories as well, so this equality also shows that "empty/" was recreated
  // although no file lies in it.
  EXPECT_EQ(Tree("dst"), Tree("src"));
  EXPECT_EQ(ReadText(At("dst/sub/deeper/c.txt")), "C");
}

TEST_F(FileUtilTest, CopyDirectoryIntoExistingTargetNestsTheSource) {
  MakeFile("src/a.txt", "A");
  MakeFile("src/sub/b.txt", "B");
  MakeFile("dst/old.txt", "old");

  // Whether the target exists decides the meaning: a missing target becomes the copy, as in the
  // test before, while an existing one receives it under the source's own name. Here a.txt lands
  // at dst/src/a.txt.
  ASSERT_TRUE(CopyDirectory(At("src"), At("dst"), true));
  EXPECT_EQ(Tree("dst"), (std::set<std::string>{"old.txt", "src/", "src/a.txt",
                                                "src/sub/", "src/sub/b.txt"}));
  EXPECT_EQ(ReadText(At("dst/src/sub/b.txt")), "B");
}

TEST_F(FileUtilTest, CopyDirectoryWithoutRecursionCopiesTopFiles) {
  MakeFile("src/a.txt", "A");
  MakeFile("src/sub/b.txt", "B");
  ASSERT_TRUE(CreateDirectoryA(At("dst")));
  // Without recursion nothing is nested even though the target exists: a.txt goes straight into
  // dst, and no empty "sub" is made.
  ASSERT_TRUE(CopyDirectory(At("src"), At("dst"), false));
  EXPECT_EQ(Tree("dst"), (std::set<std::string>{"a.txt"}));
}

TEST_F(FileUtilTest, CopyDirectoryWithRelativeSource) {
  MakeFile("work/src/a.txt", "A");
  MakeFile("work/dst/keep.txt");
  FilePath cwd;
  ASSERT_TRUE(GetCurrentDirectoryA(&cwd));
  ASSERT_TRUE(SetCurrentDirectoryA(At("work")));
  // The result is held back until the current directory is restored, because a failing ASSERT at
  // this point would return from the test with the process still inside the temporary tree.
  const bool copied = CopyDirectory(FilePath("src"), FilePath("dst"), true);
  ASSERT_TRUE(SetCurrentDirectoryA(cwd));
  ASSERT_TRUE(copied);
  // dst exists, so the copy is nested under "src", the name taken from the relative path.
  EXPECT_EQ(ReadText(At("work/dst/src/a.txt")), "A");
}

TEST_F(FileUtilTest, CopyDirectoryIntoItselfIsRefused) {
  MakeFile("src/a.txt");
  MakeFile("src/sub/b.txt");
  const std::set<std::string> before = Tree("src");
  struct Case {
    std::string target;
  };
  // The targets are the source itself, an existing directory in it, and new ones at two depths.
  // Each would put the copy inside the tree being walked, so the walk could meet its own output.
  for (const Case& c :
       {Case{"src"}, Case{"src/sub"}, Case{"src/sub/new"}, Case{"src/new"}}) {
    testing_files::SetLastError(0);
    EXPECT_FALSE(CopyDirectory(At("src"), At(c.target), true)) << c.target;
    EXPECT_EQ(testing_files::LastError(), internal::kErrorInvalidArgument)
        << c.target;
    EXPECT_FALSE(CopyDirectoryExcl(At("src"), At(c.target), true)) << c.target;
  }
  // Another spelling of the same directory is seen through.
  EXPECT_FALSE(CopyDirectory(At("src"),
                             FilePath(At("src/sub").value() + "/./new"), true));
  // Comparing once after the loop is enough, since anything a refused call had created would still
  // be there.
  EXPECT_EQ(Tree("src"), before);
}

TEST_F(FileUtilTest, CopyOrMoveIntoItsOwnParentIsRefused) {
  // Recreated inside its parent, the source would land on itself: the copy
  // would rewrite every file in place, and the move would then delete it.
  MakeFile("x/a/f.txt", "F");
  MakeFile("x/a/sub/g.txt", "G");
  MakeFile("x/other.txt", "O");
  const std::set<std::string> before = Tree("x");
  struct Case {
    std::string name;
    std::function<bool()> call;
  };
  // The calls are stored as lambdas and run one after the other on the same tree, so each one
  // relies on its predecessor having changed nothing. MoveUnsafe is listed separately because the
  // check must hold there too, not just in Move.
  const Case cases[] = {
      {"CopyDirectory",
       [&] { return CopyDirectory(At("x/a"), At("x"), true); }},
      {"CopyDirectoryExcl",
       [&] { return CopyDirectoryExcl(At("x/a"), At("x"), true); }},
      {"Move", [&] { return Move(At("x/a"), At("x")); }},
      {"MoveUnsafe", [&] { return internal::MoveUnsafe(At("x/a"), At("x")); }},
      {"Move into itself", [&] { return Move(At("x"), At("x")); }},
  };
  for (const Case& c : cases) {
    testing_files::SetLastError(0);
    EXPECT_FALSE(c.call()) << c.name;
    EXPECT_EQ(testing_files::LastError(), internal::kErrorInvalidArgument)
        << c.name;
    EXPECT_EQ(Tree("x"), before) << c.name;
    EXPECT_EQ(ReadText(At("x/a/f.txt")), "F") << c.name;
  }

  // Without recursion the target is the parent itself, not a copy of the
  // source inside it: the files land beside the source.
  ASSERT_TRUE(CopyDirectory(At("x/a"), At("x"), false));
  EXPECT_EQ(ReadText(At("x/f.txt")), "F");
  EXPECT_EQ(ReadText(At("x/a/f.txt")), "F");
}

TEST_F(FileUtilTest, CopyDirectoryOfMissingSourceFails) {
  testing_files::SetLastError(0);
  EXPECT_FALSE(CopyDirectory(At("missing"), At("dst"), true));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorNotFound);
  EXPECT_FALSE(PathExists(At("dst")));
}

TEST_F(FileUtilTest, CopyDirectoryExclFailsOnExistingFileAndUndoesItself) {
  MakeFile("src/a.txt", "new a");
  MakeFile("src/sub/b.txt", "new b");
  MakeFile("src/sub/z.txt", "new z");
  MakeFile("src/m/c.txt", "new c");
  // The target already has sub/b.txt. The walk copies a.txt, makes m/,
  // copies m/c.txt, then meets sub/b.txt.
  MakeFile("dst/src/sub/b.txt", "old b");

  testing_files::SetLastError(0);
  // dst exists, so the copy aims at dst/src, which exists too. Directories already there are
  // merged into; it takes an existing file to stop the exclusive copy.
  EXPECT_FALSE(CopyDirectoryExcl(At("src"), At("dst"), true));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorExists);
  // Only what the call created is gone again; the old file is untouched.
  EXPECT_EQ(Tree("dst"),
            (std::set<std::string>{"src/", "src/sub/", "src/sub/b.txt"}));
  EXPECT_EQ(ReadText(At("dst/src/sub/b.txt")), "old b");
  // The undo must not reach the source: a.txt, m/, m/c.txt, sub/, sub/b.txt and sub/z.txt make
  // six.
  EXPECT_EQ(Tree("src").size(), 6u);

  // Without "Excl" the same copy overwrites.
  ASSERT_TRUE(CopyDirectory(At("src"), At("dst"), true));
  EXPECT_EQ(ReadText(At("dst/src/sub/b.txt")), "new b");
  EXPECT_EQ(ReadText(At("dst/src/m/c.txt")), "new c");
}

TEST_F(FileUtilTest, CopyDirectoryOverAFileInTheWayFails) {
  MakeFile("src/sub/b.txt");
  MakeFile("dst/sub");  // A file where the copy needs a directory.
  EXPECT_FALSE(CopyDirectory(At("src"), At("dst/sub"), false));
  // The source's name equals the file's name, but nothing is nested: a file at the target is an
  // obstacle, not a container, with or without recursion.
  EXPECT_FALSE(CopyDirectory(At("src/sub"), At("dst/sub"), true));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorExists);
  EXPECT_EQ(Tree("dst"), (std::set<std::string>{"sub"}));
}

TEST_F(FileUtilTest, MoveFilesAndDirectories) {
  MakeFile("a.txt", "A");
  ASSERT_TRUE(Move(At("a.txt"), At("b.txt")));
  EXPECT_FALSE(PathExists(At("a.txt")));
  EXPECT_EQ(ReadText(At("b.txt")), "A");

  // A file at the target is replaced.
  MakeFile("c.txt", "C");
  ASSERT_TRUE(Move(At("c.txt"), At("b.txt")));
  EXPECT_EQ(ReadText(At("b.txt")), "C");

  MakeFile("dir/x/y.txt", "Y");
  // A missing target becomes the directory's new name, just as with CopyDirectory.
  ASSERT_TRUE(Move(At("dir"), At("moved")));
  EXPECT_EQ(ReadText(At("moved/x/y.txt")), "Y");
  EXPECT_FALSE(PathExists(At("dir")));

  testing_files::SetLastError(0);
  EXPECT_FALSE(Move(At("missing"), At("elsewhere")));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorNotFound);
  EXPECT_FALSE(PathExists(At("elsewhere")));
}

TEST_F(FileUtilTest, MoveDirectoryOntoFullDirectoryCopiesIntoIt) {
  MakeFile("src/a.txt", "A");
  MakeFile("dst/keep.txt", "K");
  // An existing directory receives the source under its own name, so src/a.txt ends up at
  // dst/src/a.txt.
  ASSERT_TRUE(Move(At("src"), At("dst")));
  EXPECT_FALSE(PathExists(At("src")));
  EXPECT_EQ(Tree("dst"),
            (std::set<std::string>{"keep.txt", "src/", "src/a.txt"}));

  // A full directory of the source's name there cannot be replaced by a
  // rename: the source is copied into it and then deleted.
  MakeFile("src/b.txt", "B");
  // This time dst/src is already full. The two are merged: a.txt from the first move stays, and
  // b.txt joins it.
  ASSERT_TRUE(Move(At("src"), At("dst")));
  EXPECT_FALSE(PathExists(At("src")));
  EXPECT_EQ(Tree("dst"), (std::set<std::string>{"keep.txt", "src/", "src/a.txt",
                                                "src/b.txt"}));
}

TEST_F(FileUtilTest, MoveDirectoryOntoEmptyDirectoryGoesInsideIt) {
  // The same as onto a full one: the rename may not simply replace it.
  MakeFile("src/f.txt", "F");
  ASSERT_TRUE(CreateDirectoryA(At("to")));
  ASSERT_TRUE(Move(At("src"), At("to")));
  EXPECT_FALSE(PathExists(At("src")));
  EXPECT_EQ(Tree("to"), (std::set<std::string>{"src/", "src/f.txt"}));

  // An empty directory of the source's name there is taken over.
  MakeFile("src/g.txt", "G");
  ASSERT_TRUE(CreateDirectoryA(At("to2/src")));
  // The result is to2/src/g.txt and not to2/src/src/g.txt: the source's name is appended once, and
  // the empty directory found there is replaced or filled.
  ASSERT_TRUE(Move(At("src"), At("to2")));
  EXPECT_EQ(Tree("to2"), (std::set<std::string>{"src/", "src/g.txt"}));

  // A file is never put inside a directory: it cannot replace one.
  MakeFile("file.txt", "x");
  // This differs from directories, which do go inside an existing one. The file must still be at
  // its old place afterwards.
  EXPECT_FALSE(Move(At("file.txt"), At("to")));
  EXPECT_EQ(ReadText(At("file.txt")), "x");
}

TEST_F(FileUtilTest, MoveIntoItselfFailsWithTheMoveError) {
  MakeFile("src/a.txt");
  testing_files::SetLastError(0);
  EXPECT_FALSE(Move(At("src"), At("src/sub")));
  // A move that fell back to copy and delete could leave the error of a later step; the caller has
  // to see the reason for the refusal itself.
  EXPECT_EQ(testing_files::LastError(), internal::kErrorInvalidArgument);
  EXPECT_EQ(Tree("src"), (std::set<std::string>{"a.txt"}));
}

TEST_F(FileUtilTest, ReplaceFile) {
  MakeFile("from.txt", "new");
  MakeFile("to.txt", "old");
  File::Error error = File::kFileOk;
  ASSERT_TRUE(ReplaceFileA(At("from.txt"), At("to.txt"), &error));
  EXPECT_EQ(error, File::kFileOk);
  EXPECT_EQ(ReadText(At("to.txt")), "new");
  EXPECT_FALSE(PathExists(At("from.txt")));

  // A missing target is just a move.
  ASSERT_TRUE(ReplaceFileA(At("to.txt"), At("fresh.txt"), nullptr));
  EXPECT_EQ(ReadText(At("fresh.txt")), "new");

  // A missing source has to be noticed before the target is touched; fresh.txt keeps its contents.
  EXPECT_FALSE(ReplaceFileA(At("missing"), At("fresh.txt"), &error));
  EXPECT_EQ(error, File::kFileErrorNotFound);
  EXPECT_EQ(ReadText(At("fresh.txt")), "new");
}

TEST_F(FileUtilTest, TemporaryFilesAndDirectories) {
  FilePath first;
  FilePath second;
  ASSERT_TRUE(CreateTemporaryFileInDir(root(), &first));
  ASSERT_TRUE(CreateTemporaryFileInDir(root(), &second));
  // The file is created by the call, not just named, so the second call cannot be given the same
  // name while the first file exists.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.DirName(), root());
  EXPECT_EQ(first.Extension(), ".tmp");
  // With an empty prefix the helper demands that the whole name before ".tmp" consists of digits.
  EXPECT_TRUE(
      IsPrefixAndDigits(first.BaseName().RemoveExtension().value(), ""));
  int64_t size = -1;
  EXPECT_TRUE(GetFileSize(first, &size));
  EXPECT_EQ(size, 0);

  // A preset value shows that a failed call leaves the output path alone, so callers must look at
  // the result and not test the path for emptiness.
  FilePath untouched("unchanged");
  EXPECT_FALSE(CreateTemporaryFileInDir(At("missing"), &untouched));
  EXPECT_EQ(untouched.value(), "unchanged");

  FilePath dir;
  ASSERT_TRUE(CreateTemporaryDirInDir(root(), "pre", &dir));
  EXPECT_TRUE(DirectoryExists(dir));
  EXPECT_EQ(dir.DirName(), root());
  // The caller passes "pre"; the underscore before the digits is added by the function.
  EXPECT_TRUE(IsPrefixAndDigits(dir.BaseName().value(), "pre_"));
  EXPECT_FALSE(CreateTemporaryDirInDir(At("missing"), "pre", &untouched));

  FilePath temp_file;
  // This file and the directory below are made in the system's temporary directory, outside
  // root(). The fixture does not clean up there, so the test deletes them itself.
  ASSERT_TRUE(CreateTemporaryFile(&temp_file));
  FilePath temp_dir;
  ASSERT_TRUE(GetTempDir(&temp_dir));
  EXPECT_EQ(temp_file.DirName(), temp_dir);
  EXPECT_TRUE(DeleteFileA(temp_file, false));

  FilePath new_temp;
  ASSERT_TRUE(CreateNewTempDirectory(&new_temp));
  EXPECT_EQ(new_temp.DirName(), temp_dir);
  EXPECT_TRUE(IsPrefixAndDigits(new_temp.BaseName().value(), ".lumo_"));
  EXPECT_TRUE(DeleteFileA(new_temp, true));
}

TEST_F(FileUtilTest, UniquePaths) {
  const FilePath report = At("report.tar.gz");
  // 0 means that the plain name is free, so GetUniquePath hands back the path unchanged.
  EXPECT_EQ(GetUniquePathNumber(report), 0);
  EXPECT_EQ(GetUniquePath(report), report);

  MakeFile("report.tar.gz");
  EXPECT_EQ(GetUniquePathNumber(report), 1);
  // The number goes before the whole ".tar.gz", not between ".tar" and ".gz".
  EXPECT_EQ(GetUniquePath(report), At("report (1).tar.gz"));

  MakeFile("report (1).tar.gz");
  EXPECT_EQ(GetUniquePathNumber(report), 2);
  EXPECT_EQ(GetUniquePath(report).BaseName().value(), "report (2).tar.gz");

  MakeFile("plain");
  // Fills "plain (1)" to "plain (100)" beside "plain" itself. With all of these taken the search
  // gives up: the number is -1 and the path is empty, which callers must check before using it.
  for (int i = 1; i <= 100; ++i) {
    MakeFile("plain (" + std::to_string(i) + ")");
  }
  EXPECT_EQ(GetUniquePathNumber(At("plain")), -1);
  EXPECT_TRUE(GetUniquePath(At("plain")).empty());
  ASSERT_TRUE(DeleteFileA(At("plain (57)"), false));
  // A gap is reused: removing number 57 makes just that one free, so the search tries names on
  // disk and does not continue after the highest.
  EXPECT_EQ(GetUniquePathNumber(At("plain")), 57);
}

TEST(FileUtilItoaTest, IntegerText) {
  std::string out = "stale";
  // Negative numbers are written as a sign and a magnitude, not as two's complement: 255 = 15 * 16
  // + 15 gives "FF" with "-" in front.
  EXPECT_TRUE(Itoa(-255, 16, &out));
  EXPECT_EQ(out, "-FF");
  EXPECT_TRUE(Itoa(0, 10, &out));
  EXPECT_EQ(out, "0");
  // Ten digits and 26 letters can spell bases up to 36, so 1 and 37 lie just outside the range. A
  // refusal also clears the output, so that no old number is mistaken for the result.
  EXPECT_FALSE(Itoa(5, 1, &out));
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(Itoa(5, 37, &out));
}

// FileEnumerator
// ---------------------------------------------------------------

class FileEnumeratorTest : public FileUtilTest {
 protected:
  // Everything the enumerator returns, relative to the root, "/"-separated.
  std::vector<std::string> Walk(FileEnumerator* walker) {
    std::vector<std::string> names;
    // An empty path marks the end, and it looks the same after an error; tests that care ask
    // GetError() afterwards.
    for (FilePath path = walker->Next(); !path.empty(); path = walker->Next()) {
      FilePath relative;
      if (!root().AppendRelativePath(path, &relative)) {
        // A path that is not below the root is kept under a marker instead of being dropped, so an
        // escaping walk appears in the failure message.
        names.push_back("<outside> " + path.value());
        continue;
      }
      names.push_back(Native(relative));
    }
    return names;
  }

  // The names serve several tests: "B.txt" shows whether sorting ignores case, and "d2.txt" is a
  // directory whose name matches a file pattern. d3 adds a second level below a directory that
  // does not match.
  void MakeTree() {
    MakeFile("a.txt", "aa");
    MakeFile("B.txt", "bbb");
    MakeFile("c.dat");
    MakeFile("d1/e.txt");
    MakeFile("d1/f.dat");
    MakeFile("d2.txt/g.dat");
    MakeFile("d2.txt/h.txt");
    MakeFile("d1/d3/i.txt");
  }
};

TEST_F(FileEnumeratorTest, OrderIsByNameThenMostRecentSubdirectory) {
  MakeTree();
  // A directory is listed in full before one of its subdirectories is entered. That is why d1/d3
  // appears among d1's entries, ahead of d1/e.txt, while its own i.txt comes last.
  FileEnumerator walker(root(), true,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  // The root first (names ignoring case), then d2.txt (found last), then
  // d1, then d1's subdirectory d3.
  EXPECT_THAT(Walk(&walker),
              ElementsAre("a.txt", "B.txt", "c.dat", "d1", "d2.txt",
                          "d2.txt/g.dat", "d2.txt/h.txt", "d1/d3", "d1/e.txt",
                          "d1/f.dat", "d1/d3/i.txt"));
  EXPECT_EQ(walker.GetError(), File::kFileOk);
  // The end stays the end.
  EXPECT_TRUE(walker.Next().empty());
}

TEST_F(FileEnumeratorTest, FileTypes) {
  MakeTree();
  FileEnumerator files(root(), false, FileEnumerator::kFiles);
  EXPECT_THAT(Walk(&files), ElementsAre("a.txt", "B.txt", "c.dat"));
  // Files are left out of the results, but the walk still descends, so d1/d3 is found one level
  // down.
  FileEnumerator dirs(root(), true, FileEnumerator::kDirectories);
  EXPECT_THAT(Walk(&dirs), ElementsAre("d1", "d2.txt", "d1/d3"));
  // With no type requested nothing is reported, even though the tree is full.
  FileEnumerator nothing(root(), true, 0);
  EXPECT_TRUE(Walk(&nothing).empty());
}

TEST_F(FileEnumeratorTest, MatchOnlyFiltersTheRootOnly) {
  MakeTree();
  FileEnumerator walker(root(), true, FileEnumerator::kFiles, "*.txt",
                        FileEnumerator::FolderSearchPolicy::kMatchOnly);
  // Matching files of the root, and every file of the matching directory
  // d2.txt; d1 does not match and is never entered.
  EXPECT_THAT(Walk(&walker),
              ElementsAre("a.txt", "B.txt", "d2.txt/g.dat", "d2.txt/h.txt"));
}

TEST_F(FileEnumeratorTest, AllMatchesEveryEntryAtEveryDepth) {
  MakeTree();
  // Unlike kMatchOnly, this policy enters d1 although its name does not match, which brings out
  // e.txt and i.txt, and it filters inside d2.txt too, which drops g.dat.
  FileEnumerator walker(root(), true, FileEnumerator::kFiles, "*.txt",
                        FileEnumerator::FolderSearchPolicy::kAll);
  EXPECT_THAT(Walk(&walker), ElementsAre("a.txt", "B.txt", "d2.txt/h.txt",
                                         "d1/e.txt", "d1/d3/i.txt"));
  // Here a semicolon separates patterns, the space after it is ignored, and case does not matter.
  // DeleteFileA takes the same character literally, so its patterns cannot be handed to the
  // enumerator as they are.
  FileEnumerator several(root(), true, FileEnumerator::kFiles, "?.dat; *.TXT",
                         FileEnumerator::FolderSearchPolicy::kAll);
  EXPECT_THAT(
      Walk(&several),
      ElementsAre("a.txt", "B.txt", "c.dat", "d2.txt/g.dat", "d2.txt/h.txt",
                  "d1/e.txt", "d1/f.dat", "d1/d3/i.txt"));
}

TEST_F(FileEnumeratorTest, Info) {
  MakeTree();
  FileEnumerator walker(root(), false,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  // Before the first Next() there is no current entry; the info is then empty and may still be
  // asked for.
  EXPECT_EQ(walker.GetInfo().GetSize(), 0);
  EXPECT_TRUE(walker.GetInfo().GetName().empty());
  ASSERT_EQ(walker.Next(), At("a.txt"));
  EXPECT_EQ(walker.GetInfo().GetName().value(), "a.txt");
  // The sizes come from MakeTree: "aa" is 2 bytes and, further down, "bbb" is 3.
  EXPECT_EQ(walker.GetInfo().GetSize(), 2);
  EXPECT_FALSE(walker.GetInfo().IsDirectory());
  ASSERT_EQ(walker.Next(), At("B.txt"));
  EXPECT_EQ(walker.GetInfo().GetSize(), 3);
  // Steps over c.dat, so that the next entry is the directory d1.
  walker.Next();
  ASSERT_EQ(walker.Next(), At("d1"));
  EXPECT_TRUE(walker.GetInfo().IsDirectory());
  EXPECT_EQ(walker.GetInfo().GetName().value(), "d1");
}

TEST_F(FileEnumeratorTest, ErrorPolicies) {
  FileEnumerator stopping(At("missing"), true, FileEnumerator::kFiles, "*",
                          FileEnumerator::FolderSearchPolicy::kMatchOnly,
                          FileEnumerator::ErrorPolicy::kStopEnumeration);
  EXPECT_TRUE(stopping.Next().empty());
  // The empty path from Next() alone cannot tell a missing directory from an empty one; with this
  // policy GetError() can.
  EXPECT_EQ(stopping.GetError(), File::kFileErrorNotFound);

  FileEnumerator ignoring(At("missing"), true, FileEnumerator::kFiles, "*",
                          FileEnumerator::FolderSearchPolicy::kMatchOnly,
                          FileEnumerator::ErrorPolicy::kIgnoreErrors);
  EXPECT_TRUE(ignoring.Next().empty());
  // Ignored errors are not recorded either, so under this policy kFileOk does not prove that the
  // root existed.
  EXPECT_EQ(ignoring.GetError(), File::kFileOk);

  // A file is no directory to walk.
  MakeFile("file");
  FileEnumerator on_file(At("file"), false, FileEnumerator::kFiles, "",
                         FileEnumerator::FolderSearchPolicy::kAll,
                         FileEnumerator::ErrorPolicy::kStopEnumeration);
  EXPECT_TRUE(on_file.Next().empty());
#if defined(_WIN32)
  // Windows' "not a directory" (ERROR_DIRECTORY) has no File::Error of its
  // own.
  EXPECT_EQ(on_file.GetError(), File::kFileErrorFailed);
#else
  EXPECT_EQ(on_file.GetError(), File::kFileErrorNotADirectory);
#endif
}

TEST_F(FileEnumeratorTest, DotDotIsReportedOnlyOnRequestAndNeverWalked) {
  MakeFile("sub/x");
  FileEnumerator plain(root(), true, FileEnumerator::kDirectories);
  EXPECT_THAT(Walk(&plain), ElementsAre("sub"));

  FileEnumerator with_dot_dot(root(), true,
                              FileEnumerator::kFiles |
                                  FileEnumerator::kDirectories |
                                  FileEnumerator::kIncludeDotDot);
  // ".." is reported at each level that is walked, but it is not queued as a subdirectory.
  // Following it would lead out of the root or back into directories already listed.
  EXPECT_THAT(Walk(&with_dot_dot), ElementsAre("..", "sub", "sub/..", "sub/x"));
}

// ScopedTempDir
// ----------------------------------------------------------------

TEST(ScopedTempDirTest, Lifecycle) {
  // Declared outside the block so that the path outlives the object that created the directory.
  FilePath kept;
  {
    ScopedTempDir dir;
    EXPECT_FALSE(dir.IsValid());
    // There is nothing to delete yet, and that counts as a failure here, unlike DeleteFileA on a
    // missing path.
    EXPECT_FALSE(dir.Delete());
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    EXPECT_TRUE(dir.IsValid());
    // An object owns at most one directory. Accepting a second would lose track of the first,
    // which nobody would then delete.
    EXPECT_FALSE(dir.CreateUniqueTempDir());
    const FilePath first = dir.GetPath();
    ASSERT_TRUE(WriteText(first.Append("file"), "x"));
    ASSERT_TRUE(CreateDirectoryA(first.Append("a").Append("b")));

    // Take() hands the directory over without deleting it. The object is empty again and can
    // create another, while removing `kept` is now up to the caller.
    kept = dir.Take();
    EXPECT_EQ(kept, first);
    EXPECT_TRUE(dir.GetPath().empty());
    EXPECT_FALSE(dir.IsValid());
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    EXPECT_NE(dir.GetPath(), kept);
    ASSERT_TRUE(WriteText(dir.GetPath().Append("file"), "y"));
    const FilePath second = dir.GetPath();
    // Delete() also ends the ownership, which is why the next CreateUniqueTempDir() is accepted.
    ASSERT_TRUE(dir.Delete());
    EXPECT_FALSE(PathExists(second));
    ASSERT_TRUE(dir.CreateUniqueTempDir());
    EXPECT_FALSE(dir.Set(kept));  // Already owns one.
    const FilePath third = dir.GetPath();
    dir = ScopedTempDir();  // Move assignment deletes the owned directory.
    EXPECT_FALSE(PathExists(third));
  }
  // The block's end destroyed `dir`, but `kept` had been released by Take() and so is still there.
  EXPECT_TRUE(DirectoryExists(kept));

  FilePath owned;
  {
    ScopedTempDir dir;
    // Set() adopts an existing directory with its contents; from here on `kept` will be deleted
    // along with its owner, which also cleans up after this test.
    ASSERT_TRUE(dir.Set(kept));
    owned = dir.GetPath();
    // The move must empty its source: if both objects kept the path, both destructors would try to
    // delete the same directory.
    ScopedTempDir moved(std::move(dir));
    EXPECT_TRUE(dir.GetPath().empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.GetPath(), owned);
  }
  // Destruction removed it with all its contents.
  EXPECT_FALSE(PathExists(owned));
}

TEST(ScopedTempDirTest, UnderPathAndSet) {
  ScopedTempDir base;
  ASSERT_TRUE(base.CreateUniqueTempDir());
  // Neither "made" nor "here" exists yet; the call below has to create both levels before its own
  // directory.
  const FilePath parent = base.GetPath().Append("made").Append("here");
  FilePath created;
  {
    ScopedTempDir dir;
    ASSERT_TRUE(dir.CreateUniqueTempDirUnderPath(parent));
    created = dir.GetPath();
    EXPECT_EQ(created.DirName(), parent);
    EXPECT_TRUE(IsPrefixAndDigits(created.BaseName().value(), "scoped_dir_"));
    EXPECT_FALSE(dir.CreateUniqueTempDirUnderPath(parent));
  }
  EXPECT_FALSE(PathExists(created));
  // Ownership covers the unique directory alone. The parents made on the way stay and are removed
  // later by `base`.
  EXPECT_TRUE(DirectoryExists(parent));

  // Set creates a missing directory but refuses to own a file.
  ScopedTempDir dir;
  ASSERT_TRUE(dir.Set(base.GetPath().Append("new")));
  EXPECT_TRUE(dir.IsValid());
  ASSERT_TRUE(dir.Delete());
  ASSERT_TRUE(WriteText(base.GetPath().Append("file"), "x"));
  // `dir` is empty after Delete(), so this refusal is due to the file and not to a directory it
  // already owns. Were the file adopted, the destructor would delete it.
  EXPECT_FALSE(dir.Set(base.GetPath().Append("file")));
  EXPECT_TRUE(dir.GetPath().empty());
  EXPECT_EQ(ReadText(base.GetPath().Append("file")), "x");
}

}  // namespace
}  // namespace lumo
