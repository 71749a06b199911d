// Behaviour that only Windows shows: reparse points (symbolic links), file
// attributes, sharing modes, drive letters, the long-path prefix, UTF-16
// names and Windows error codes. Under Wine a symbolic link is made as the
// host system's own link, which Wine reports as a reparse point.

#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lumo/base/internal/windows_include.h"
#include "lumo/base/utf_string_conversions.h"
#include "lumo/files/file.h"
#include "lumo/files/file_enumerator.h"
#include "lumo/files/file_util.h"
#include "lumo/files/internal/directory_walk_hook.h"
#include "lumo/files/internal/native_file_system.h"
#include "lumo/files/scoped_handle.h"
#include "lumo/files/scoped_temp_dir.h"
#include "lumo/files/testing/file_test_util.h"

namespace lumo {
namespace {

using ::testing::ElementsAre;
using testing_files::ReadText;
using testing_files::WriteText;

std::wstring Wide(const FilePath& path) { return internal::WidePath(path); }

DWORD AttributesOf(const FilePath& path) {
  return GetFileAttributesW(Wide(path).c_str());
}

bool IsLink(const FilePath& path) {
  const DWORD attributes = AttributesOf(path);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Wine's kernel32 gives the host path of a Windows path; Windows has no such
// export.
using UnixFileNameFunction = char*(CDECL*)(const wchar_t*);
UnixFileNameFunction WineUnixFileName() {
  return reinterpret_cast<UnixFileNameFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                             "wine_get_unix_file_name")));
}

std::string UnixPath(UnixFileNameFunction unix_name, const FilePath& path) {
  char* text = unix_name(Wide(path).c_str());
  if (text == nullptr) return std::string();
  std::string result(text);
  HeapFree(GetProcessHeap(), 0, text);
  return result;
}

// Runs `command` in the host's shell (Wine only) and waits until `done`.
template <typename Done>
void RunOnHost(const std::string& command, Done done) {
  std::wstring line;
  ASSERT_TRUE(UTF8ToWide("/bin/sh -c \"" + command + "\"", &line));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr,
                             FALSE, 0, nullptr, nullptr, &startup, &process))
      << GetLastError();
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Wine runs a host program beside the Windows processes, without a
  // process to wait for: the result is awaited instead.
  for (int wait = 0; wait < 300 && !done(); ++wait) Sleep(20);
}

// Makes `link` a symbolic link to the directory `target`. Wine's
// CreateSymbolicLinkW creates nothing (yet reports success), so under Wine
// the host's own ln makes the link. A link that does not appear fails the
// test.
void MakeDirectoryLink(const FilePath& target, const FilePath& link) {
  if (UnixFileNameFunction unix_name = WineUnixFileName()) {
    RunOnHost("ln -s '" + UnixPath(unix_name, target) + "' '" +
                  UnixPath(unix_name, link) + "'",
              [&] { return IsLink(link); });
  } else {
    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE (developer mode).
    CreateSymbolicLinkW(Wide(link).c_str(), Wide(target).c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2);
  }
  ASSERT_TRUE(IsLink(link))
      << "no symbolic link could be made at " << link.value();
}

// Removes the link `link` itself, which Wine cannot do for a host's link to
// a directory: every way it has acts on the link's target.
void RemoveLink(const FilePath& link) {
  if (UnixFileNameFunction unix_name = WineUnixFileName()) {
    RunOnHost("rm '" + UnixPath(unix_name, link) + "'",
              [&] { return !PathExists(link); });
  } else {
    RemoveDirectoryW(Wide(link).c_str());
  }
  ASSERT_FALSE(PathExists(link));
}

// Whether the system removes symbolic links to directories (Wine cannot).
bool CanRemoveDirectoryLinks() { return WineUnixFileName() == nullptr; }

// Whether the directory holds exactly the entries `names`.
bool IsDirectoryEmptyBut(const FilePath& directory,
                         const std::set<std::string>& names) {
  FileEnumerator walker(directory, false,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  std::set<std::string> found;
  for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
    found.insert(path.BaseName().value());
  }
  return found == names;
}

class FileUtilWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    ASSERT_TRUE(outside_.CreateUniqueTempDir());
  }

  FilePath In(const std::string& name) const {
    return temp_dir_.GetPath().Append(name);
  }
  FilePath Out(const std::string& name) const {
    return outside_.GetPath().Append(name);
  }

  // A tree with a link to a directory of another tree.
  void MakeTreeWithOutsideLink() {
    ASSERT_TRUE(CreateDirectoryA(Out("dir").Append("deep")));
    ASSERT_TRUE(WriteText(Out("dir").Append("deep").Append("secret"), "s"));
    ASSERT_TRUE(CreateDirectoryA(In("tree").Append("sub")));
    ASSERT_TRUE(WriteText(In("tree").Append("sub").Append("own"), "own"));
    MakeDirectoryLink(Out("dir"), In("tree").Append("sub").Append("link_dir"));
  }
  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadText(Out("dir").Append("deep").Append("secret")), "s");
  }

  ScopedTempDir temp_dir_;
  ScopedTempDir outside_;
};

// Reparse points ------------------------------------------------------------

TEST_F(FileUtilWinTest, EnumerationReportsLinksWithoutEnteringThem) {
  MakeTreeWithOutsideLink();
  std::vector<std::string> names;
  FileEnumerator walker(In("tree"), true,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
    names.push_back(path.BaseName().value());
    if (path.BaseName().value() == "link_dir") {
      EXPECT_TRUE(walker.GetInfo().IsDirectory());
      EXPECT_TRUE(walker.GetInfo().IsSymbolicLink());
    }
  }
  EXPECT_THAT(names, ElementsAre("sub", "link_dir", "own"));
}

TEST_F(FileUtilWinTest, RecursiveDeleteRemovesLinksButNotTheirTargets) {
  MakeTreeWithOutsideLink();
  // Also a link to an empty directory, which Wine's RemoveDirectoryW would
  // remove instead of the link.
  ASSERT_TRUE(CreateDirectoryA(Out("empty")));
  MakeDirectoryLink(Out("empty"), In("tree").Append("link_empty"));
  const bool removable = CanRemoveDirectoryLinks();
  testing_files::SetLastError(0);
  EXPECT_EQ(DeleteFileRecursively(In("tree")), removable);
  if (!removable) {
    // Everything but the links is gone; they are refused, not followed.
    EXPECT_EQ(testing_files::LastError(), internal::kErrorLinkRefused);
    EXPECT_TRUE(IsDirectoryEmptyBut(In("tree"), {"link_empty", "sub"}));
    EXPECT_TRUE(IsDirectoryEmptyBut(In("tree").Append("sub"), {"link_dir"}));
    RemoveLink(In("tree").Append("link_empty"));
    RemoveLink(In("tree").Append("sub").Append("link_dir"));
    ASSERT_TRUE(DeleteFileRecursively(In("tree")));
  }
  EXPECT_FALSE(PathExists(In("tree")));
  ExpectOutsideIntact();
  EXPECT_TRUE(DirectoryExists(Out("empty")));

  // A link named directly goes itself (or is refused).
  MakeDirectoryLink(Out("empty"), In("alone"));
  EXPECT_EQ(DeleteFileA(In("alone"), true), removable);
  EXPECT_EQ(PathExists(In("alone")), !removable);
  EXPECT_TRUE(DirectoryExists(Out("empty")));
}

TEST_F(FileUtilWinTest, MovingALinkMovesOnlyTheLink) {
  MakeTreeWithOutsideLink();
  const FilePath link = In("tree").Append("sub").Append("link_dir");
  // Windows renames the link; Wine would rename what it points at, so
  // there the move is refused and nothing moves.
  const bool movable = CanRemoveDirectoryLinks();
  testing_files::SetLastError(0);
  EXPECT_EQ(Move(link, In("moved_link")), movable);
  if (movable) {
    EXPECT_TRUE(IsLink(In("moved_link")));
  } else {
    EXPECT_EQ(testing_files::LastError(), internal::kErrorLinkRefused);
    EXPECT_TRUE(IsLink(link));
    EXPECT_FALSE(PathExists(In("moved_link")));
    RemoveLink(link);
  }
  EXPECT_TRUE(DirectoryExists(Out("dir")));
  ExpectOutsideIntact();
}

TEST_F(FileUtilWinTest, TreeCopyNeverCopiesWhatALinkPointsAt) {
  MakeTreeWithOutsideLink();
  // Windows copies the link as a link; where the system cannot (Wine), the
  // copy fails and takes back what it made. Either way nothing of the
  // outside tree is copied.
  const bool copied = CopyDirectory(In("tree"), In("copy"), true);
  if (copied) {
    EXPECT_TRUE(IsLink(In("copy").Append("sub").Append("link_dir")));
    EXPECT_EQ(ReadText(In("copy").Append("sub").Append("own")), "own");
  } else {
    EXPECT_FALSE(PathExists(In("copy")));
  }
  FileEnumerator files(In("copy"), true, FileEnumerator::kFiles);
  for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
    EXPECT_NE(path.BaseName().value(), "secret");
  }
  ExpectOutsideIntact();
}

TEST_F(FileUtilWinTest, MoveOrCopyIntoTheParentThroughALinkIsRefused) {
  ASSERT_TRUE(CreateDirectoryA(In("x").Append("a")));
  ASSERT_TRUE(WriteText(In("x").Append("a").Append("f"), "F"));
  MakeDirectoryLink(In("x"), In("to_x"));
  testing_files::SetLastError(0);
  EXPECT_FALSE(Move(In("x").Append("a"), In("to_x")));
  EXPECT_EQ(testing_files::LastError(), internal::kErrorInvalidArgument);
  testing_files::SetLastError(0);
  EXPECT_FALSE(CopyDirectory(In("x").Append("a"), In("to_x"), true));
  EXPECT_EQ(testing_files::LastError(), internal::kErrorInvalidArgument);
  EXPECT_EQ(ReadText(In("x").Append("a").Append("f")), "F");
}

// Plays a racing process: once the walk has listed `listed`, tree\sub is
// renamed out of the tree and a link to the victim takes its place.
struct SwapPlan {
  FilePath listed;
  FilePath swapped;
  FilePath moved_to;
  FilePath victim;
  bool done = false;
  DWORD rename_error = ERROR_SUCCESS;
};
SwapPlan* g_swap_plan = nullptr;

void SwapWhenListed(const FilePath& directory) {
  SwapPlan* plan = g_swap_plan;
  if (plan == nullptr || plan->done || directory != plan->listed) return;
  plan->done = true;
  if (!MoveFileExW(Wide(plan->swapped).c_str(), Wide(plan->moved_to).c_str(),
                   0)) {
    plan->rename_error = GetLastError();
    return;
  }
  MakeDirectoryLink(plan->victim, plan->swapped);
}

class SwappedDirectoryWinTest : public FileUtilWinTest {
 protected:
  void SetUp() override {
    FileUtilWinTest::SetUp();
    MakeTreeAndVictim();
    internal::SetDirectoryListedHookForTesting(&SwapWhenListed);
  }
  void TearDown() override {
    internal::SetDirectoryListedHookForTesting(nullptr);
    g_swap_plan = nullptr;
  }

  void MakeTreeAndVictim() {
    ASSERT_TRUE(CreateDirectoryA(Out("victim").Append("deeper")));
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(
          WriteText(Out("victim").Append("victim_" + std::to_string(i)), "v"));
    }
    ASSERT_TRUE(
        WriteText(Out("victim").Append("deeper").Append("victim_deep"), "v"));
    ASSERT_TRUE(CreateDirectoryA(In("tree").Append("sub").Append("deeper")));
    ASSERT_TRUE(WriteText(In("tree").Append("sub").Append("own"), "own"));
    ASSERT_TRUE(WriteText(
        In("tree").Append("sub").Append("deeper").Append("own_deep"), "own"));
  }

  void PlanSwap(const FilePath& listed) {
    plan_ = SwapPlan{listed, In("tree").Append("sub"), In("moved_sub"),
                     Out("victim")};
    g_swap_plan = &plan_;
  }

  // Swapped before the walk enters tree\sub, the link is never followed.
  // Once the walk holds tree\sub open, the directory cannot be renamed at
  // all (a sharing violation), so there is nothing to swap.
  void ExpectSwapOutcome(const FilePath& listed) {
    EXPECT_TRUE(plan_.done);
    if (listed == In("tree")) {
      EXPECT_EQ(plan_.rename_error, static_cast<DWORD>(ERROR_SUCCESS));
    } else {
      EXPECT_EQ(plan_.rename_error,
                static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
  }

  void ExpectVictimIntact() {
    FileEnumerator files(Out("victim"), true, FileEnumerator::kFiles);
    int count = 0;
    for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      ++count;
    }
    EXPECT_EQ(count, 21);
  }

  SwapPlan plan_;
};

TEST_F(SwappedDirectoryWinTest, RecursiveDeleteNeverFollowsASwappedDirectory) {
  for (const FilePath& listed : {In("tree"), In("tree").Append("sub")}) {
    SCOPED_TRACE(listed.value());
    PlanSwap(listed);
    // The link that took the directory's place is removed itself, or
    // refused where the system cannot remove it (Wine).
    const bool swapped = listed == In("tree");
    EXPECT_EQ(DeleteFileRecursively(In("tree")),
              !swapped || CanRemoveDirectoryLinks());
    ExpectSwapOutcome(listed);
    ExpectVictimIntact();
    if (swapped && !CanRemoveDirectoryLinks()) {
      EXPECT_TRUE(IsDirectoryEmptyBut(In("tree"), {"sub"}));
      RemoveLink(In("tree").Append("sub"));
      ASSERT_TRUE(DeleteFileRecursively(In("tree")));
    }
    EXPECT_FALSE(PathExists(In("tree")));
    if (PathExists(In("moved_sub"))) {
      ASSERT_TRUE(DeleteFileRecursively(In("moved_sub")));
    }
    MakeTreeAndVictim();
  }
}

TEST_F(SwappedDirectoryWinTest, TreeCopyNeverFollowsASwappedDirectory) {
  for (const FilePath& listed : {In("tree"), In("tree").Append("sub")}) {
    SCOPED_TRACE(listed.value());
    PlanSwap(listed);
    const bool copied = CopyDirectory(In("tree"), In("copy"), true);
    ExpectSwapOutcome(listed);
    // Swapped before it was entered: the source changed under the copy,
    // which fails and removes what it made.
    EXPECT_EQ(copied, listed != In("tree"));
    EXPECT_EQ(PathExists(In("copy")), copied);
    FileEnumerator files(In("copy"), true, FileEnumerator::kFiles);
    for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      EXPECT_EQ(ReadText(path), "own") << path.value();
    }
    ExpectVictimIntact();
    ASSERT_TRUE(DeleteFileRecursively(In("copy")));
    if (IsLink(In("tree").Append("sub"))) RemoveLink(In("tree").Append("sub"));
    ASSERT_TRUE(DeleteFileRecursively(In("tree")));
    ASSERT_TRUE(DeleteFileRecursively(In("moved_sub")));
    MakeTreeAndVictim();
  }
}

TEST_F(SwappedDirectoryWinTest, EnumerationNeverFollowsASwappedDirectory) {
  PlanSwap(In("tree"));
  FileEnumerator walker(In("tree"), true,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  std::vector<std::string> names;
  for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
    names.push_back(path.BaseName().value());
  }
  ExpectSwapOutcome(In("tree"));
  // "sub" was listed before the swap; what took its place is not entered.
  EXPECT_THAT(names, ElementsAre("sub"));
}

// Attributes ----------------------------------------------------------------

TEST_F(FileUtilWinTest, ReadOnlyFiles) {
  ASSERT_TRUE(WriteText(In("ro"), "ro"));
  ASSERT_TRUE(testing_files::MakeReadOnly(In("ro")));

  File write(In("ro"), File::kFlagOpen | File::kFlagWrite);
  // Wine leaves this to the host's permission bits, which do not bind the
  // superuser the tests may run as.
  if (WineUnixFileName() == nullptr) {
    EXPECT_FALSE(write.IsValid());
    EXPECT_EQ(write.error_details(), File::kFileErrorAccessDenied);
  }
  write.Close();
  File read(In("ro"), File::kFlagOpen | File::kFlagRead);
  EXPECT_TRUE(read.IsValid());
  read.Close();

  // A copy comes out writable; the source keeps its attribute.
  ASSERT_TRUE(CopyFileA(In("ro"), In("copy")));
  EXPECT_FALSE(testing_files::IsReadOnly(In("copy")));
  EXPECT_TRUE(testing_files::IsReadOnly(In("ro")));
  // CopyFileW keeps the modification time.
  File::Info source;
  File::Info copy;
  ASSERT_TRUE(GetFileInfo(In("ro"), &source));
  ASSERT_TRUE(GetFileInfo(In("copy"), &copy));
  EXPECT_EQ(copy.last_modified, source.last_modified);
  // A read-only target is not written over, as CopyFileW refuses: the
  // failed copy leaves it as it was, and nothing beside it.
  ASSERT_TRUE(WriteText(In("new"), "new"));
  EXPECT_FALSE(CopyFileA(In("new"), In("ro")));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorAccessDenied);
  EXPECT_EQ(ReadText(In("ro")), "ro");
  EXPECT_TRUE(IsDirectoryEmptyBut(temp_dir_.GetPath(), {"copy", "new", "ro"}));

  EXPECT_TRUE(DeleteFileA(In("ro"), false));
  EXPECT_FALSE(PathExists(In("ro")));
}

TEST_F(FileUtilWinTest, AttributeFlagsReachTheFile) {
  struct Case {
    uint32_t flag;
    DWORD attribute;
  };
  const Case cases[] = {
      {File::kFlagHidden, FILE_ATTRIBUTE_HIDDEN},
  };
  // (Wine keeps no FILE_ATTRIBUTE_TEMPORARY, so kFlagTemporary cannot be
  // shown here.)
  for (const Case& c : cases) {
    const FilePath path = In("flag_" + std::to_string(c.flag));
    File file(path, File::kFlagCreate | File::kFlagWrite | c.flag);
    ASSERT_TRUE(file.IsValid());
    file.Close();
    const DWORD attributes = AttributesOf(path);
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(attributes & c.attribute, 0u) << c.flag;
  }
}

// Sharing -------------------------------------------------------------------

TEST_F(FileUtilWinTest, SharingModesOfOpenFiles) {
  struct Case {
    uint32_t first;
    uint32_t second;
    File::Error want;
  };
  const Case cases[] = {
      {File::kFlagRead | File::kFlagExclusiveRead, File::kFlagRead,
       File::kFileErrorInUse},
      {File::kFlagWrite | File::kFlagExclusiveWrite, File::kFlagWrite,
       File::kFileErrorInUse},
      {File::kFlagRead | File::kFlagExclusiveRead, File::kFlagWrite,
       File::kFileOk},
      {File::kFlagRead, File::kFlagRead | File::kFlagWrite, File::kFileOk},
  };
  ASSERT_TRUE(WriteText(In("f"), "f"));
  for (const Case& c : cases) {
    File first(In("f"), File::kFlagOpen | c.first);
    ASSERT_TRUE(first.IsValid());
    File second(In("f"), File::kFlagOpen | c.second);
    EXPECT_EQ(second.error_details(), c.want) << c.first << " " << c.second;
  }
}

TEST_F(FileUtilWinTest, FilesHeldOpenAreNeitherDeletedNorLost) {
  ASSERT_TRUE(WriteText(In("held"), "held"));
  {
    File held(In("held"), File::kFlagOpen | File::kFlagRead);
    ASSERT_TRUE(held.IsValid());
    EXPECT_FALSE(DeleteFileA(In("held"), false));
    EXPECT_EQ(File::GetLastFileError(), File::kFileErrorInUse);
    // A failed move loses nothing.
    EXPECT_FALSE(Move(In("held"), In("moved")));
    EXPECT_EQ(File::GetLastFileError(), File::kFileErrorInUse);
    EXPECT_FALSE(PathExists(In("moved")));
    // A tree delete reports the file it could not remove and removes the
    // rest.
    ASSERT_TRUE(WriteText(In("other"), "o"));
    EXPECT_FALSE(DeleteFileA(In("*"), true));
    EXPECT_FALSE(PathExists(In("other")));
  }
  EXPECT_EQ(ReadText(In("held")), "held");

  // Held exclusively, a copy target keeps what it had.
  ASSERT_TRUE(WriteText(In("source"), "new"));
  {
    File target(In("held"), File::kFlagOpen | File::kFlagRead |
                                File::kFlagExclusiveRead |
                                File::kFlagExclusiveWrite);
    ASSERT_TRUE(target.IsValid());
    EXPECT_FALSE(CopyFileA(In("source"), In("held")));
  }
  EXPECT_EQ(ReadText(In("held")), "held");
  EXPECT_EQ(testing_files::ReadText(In("source")), "new");

  // Shared for deletion, it can go while open.
  File shared(In("held"),
              File::kFlagOpen | File::kFlagRead | File::kFlagShareDelete);
  ASSERT_TRUE(shared.IsValid());
  EXPECT_TRUE(DeleteFileA(In("held"), false));
}

// Drive letters, the long-path prefix and UNC-looking names ----------------

TEST_F(FileUtilWinTest, DriveLettersInEitherCase) {
  const FilePath root = MakeAbsoluteFilePath(temp_dir_.GetPath());
  ASSERT_GE(root.value().size(), 3u);
  ASSERT_EQ(root.value()[1], ':');
  std::string other_case = root.value();
  other_case[0] = static_cast<char>(other_case[0] ^ 0x20);
  const FilePath respelled(other_case);
  EXPECT_TRUE(DirectoryExists(respelled));
  EXPECT_EQ(respelled, root);

  ASSERT_TRUE(CreateDirectoryA(root.Append("x").Append("a")));
  ASSERT_TRUE(WriteText(root.Append("x").Append("a").Append("f"), "F"));
  // Into its own parent, spelled with the other case: still refused.
  EXPECT_FALSE(Move(root.Append("x").Append("a"), respelled.Append("x")));
  EXPECT_FALSE(
      CopyDirectory(root.Append("x").Append("a"), respelled.Append("x"), true));
  EXPECT_EQ(ReadText(root.Append("x").Append("a").Append("f")), "F");

  const FilePath home = GetHomeDir();
  EXPECT_TRUE(home.IsAbsolute()) << home.value();
  FilePath temp;
  ASSERT_TRUE(GetTempDir(&temp));
  EXPECT_TRUE(temp.IsAbsolute()) << temp.value();
}

TEST(WidePathTest, LongPathPrefix) {
  const std::string long_name(300, 'n');
  struct Case {
    std::string path;
    std::wstring want;
  };
  const Case cases[] = {
      {"C:/a/b/", L"C:\\a\\b"},
      {"relative\\x", L"relative\\x"},
      {"C:\\" + long_name, L"\\\\?\\C:\\" + std::wstring(300, L'n')},
      {"\\\\server\\share\\" + long_name,
       L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'n')},
      // Already prefixed, or relative: as given.
      {"\\\\?\\C:\\" + long_name, L"\\\\?\\C:\\" + std::wstring(300, L'n')},
      {long_name, std::wstring(300, L'n')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal::WidePath(FilePath(c.path)), c.want) << c.path;
  }
}

TEST_F(FileUtilWinTest, PrefixedAndLongPaths) {
  const FilePath root = MakeAbsoluteFilePath(temp_dir_.GetPath());
  ASSERT_FALSE(root.empty());
  ASSERT_TRUE(WriteText(root.Append("f"), "f"));
  EXPECT_TRUE(PathExists(FilePath("\\\\?\\" + root.Append("f").value())));

  // A file deeper than MAX_PATH: File reaches it through the prefix.
  FilePath deep = root;
  while (deep.value().size() < 300) deep = deep.Append(std::string(40, 'd'));
  ASSERT_TRUE(
      internal::MakeDirectory(root.Append(std::string(40, 'd')), false));
  for (FilePath level = root.Append(std::string(40, 'd')); level != deep;) {
    level = level.Append(std::string(40, 'd'));
    ASSERT_TRUE(internal::MakeDirectory(level, false)) << level.value();
  }
  const FilePath deep_file = deep.Append("file.txt");
  {
    File file(deep_file, File::kFlagCreate | File::kFlagWrite);
    ASSERT_TRUE(file.IsValid()) << file.error_details();
    EXPECT_EQ(file.WriteAtCurrentPos("deep", 4), 4);
  }
  EXPECT_TRUE(PathExists(deep_file));
  // The operations that refuse such paths do so with the system's "bad
  // path name".
  testing_files::SetLastError(0);
  EXPECT_FALSE(DeleteFileA(deep_file, false));
  EXPECT_EQ(testing_files::LastError(), ERROR_BAD_PATHNAME);
  EXPECT_FALSE(CopyFileA(deep_file, root.Append("copy")));

  // A walk from a short root reaches and removes what lies deeper.
  FileEnumerator walker(root, true, FileEnumerator::kFiles);
  std::set<std::string> found;
  for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
    found.insert(path.BaseName().value());
  }
  EXPECT_EQ(found, (std::set<std::string>{"f", "file.txt"}));
  EXPECT_TRUE(DeleteFileRecursively(root.Append(std::string(40, 'd'))));
  EXPECT_FALSE(PathExists(root.Append(std::string(40, 'd'))));
}

TEST_F(FileUtilWinTest, NonAsciiNames) {
  const std::string names[] = {"na\xC3\xAFve.txt", "\xE6\x97\xA5\xE6\x9C\xAC",
                               "\xF0\x9F\x98\x80 smile"};
  for (const std::string& name : names) {
    File file(In(name), File::kFlagCreate | File::kFlagWrite);
    ASSERT_TRUE(file.IsValid()) << name;
    EXPECT_EQ(file.WriteAtCurrentPos("x", 1), 1);
  }
  // The UTF-16 names read back as the same UTF-8.
  FileEnumerator walker(temp_dir_.GetPath(), false, FileEnumerator::kFiles);
  std::set<std::string> found;
  for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
    found.insert(walker.GetInfo().GetName().value());
  }
  EXPECT_EQ(found, (std::set<std::string>(std::begin(names), std::end(names))));

  ASSERT_TRUE(CreateDirectoryA(In("d\xC3\xA9j\xC3\xA0")));
  ASSERT_TRUE(Move(In(names[0]), In("d\xC3\xA9j\xC3\xA0").Append(names[0])));
  EXPECT_EQ(ReadText(In("d\xC3\xA9j\xC3\xA0").Append(names[0])), "x");
  EXPECT_TRUE(DeleteFileA(In("d\xC3\xA9j\xC3\xA0"), true));
  EXPECT_FALSE(PathExists(In("d\xC3\xA9j\xC3\xA0")));
}

// Names that Windows refuses, such as those with "*" or "?", cannot exist:
// such a name is always a pattern.
TEST_F(FileUtilWinTest, WildcardNamesAreAlwaysPatterns) {
  ASSERT_TRUE(WriteText(In("a1"), "1"));
  ASSERT_TRUE(WriteText(In("b1"), "1"));
  File star(In("a*"), File::kFlagCreate | File::kFlagWrite);
  EXPECT_FALSE(star.IsValid());
  EXPECT_TRUE(DeleteFileA(In("a?"), false));
  EXPECT_FALSE(PathExists(In("a1")));
  EXPECT_TRUE(PathExists(In("b1")));
}

// Moves between file systems ------------------------------------------------

// Wine's drive Z: is the host's root, so the host's memory file system is a
// second volume beside the C: drive of the tests' temporary directories.
TEST_F(FileUtilWinTest, MovesBetweenVolumesCopyThenDelete) {
  const FilePath other_volume("Z:\\dev\\shm");
  if (WineUnixFileName() == nullptr || !DirectoryExists(other_volume)) {
    GTEST_SKIP() << "a second volume is known only under Wine";
  }
  ScopedTempDir other;
  ASSERT_TRUE(other.CreateUniqueTempDirUnderPath(other_volume));
  ASSERT_TRUE(CreateDirectoryA(In("tree").Append("sub")));
  ASSERT_TRUE(WriteText(In("tree").Append("sub").Append("f"), "F"));
  ASSERT_TRUE(WriteText(In("file"), "file"));

  // A file is copied by the system's move; a directory by the copy and
  // delete of the tree.
  ASSERT_TRUE(Move(In("file"), other.GetPath().Append("file")));
  EXPECT_EQ(ReadText(other.GetPath().Append("file")), "file");
  EXPECT_FALSE(PathExists(In("file")));
  ASSERT_TRUE(Move(In("tree"), other.GetPath().Append("tree")));
  EXPECT_EQ(ReadText(other.GetPath().Append("tree").Append("sub").Append("f")),
            "F");
  EXPECT_FALSE(PathExists(In("tree")));

  // Onto an existing directory it goes inside it, as on one volume.
  ASSERT_TRUE(Move(other.GetPath().Append("tree"), temp_dir_.GetPath()));
  EXPECT_EQ(ReadText(In("tree").Append("sub").Append("f")), "F");
  EXPECT_FALSE(PathExists(other.GetPath().Append("tree")));

  // A file that cannot be read fails the copy: the move fails, the source
  // is whole and nothing is left at the target.
  {
    File held(In("tree").Append("sub").Append("f"),
              File::kFlagOpen | File::kFlagRead | File::kFlagExclusiveRead);
    ASSERT_TRUE(held.IsValid());
    EXPECT_FALSE(Move(In("tree"), other.GetPath().Append("tree")));
  }
  EXPECT_FALSE(PathExists(other.GetPath().Append("tree")));
  EXPECT_EQ(ReadText(In("tree").Append("sub").Append("f")), "F");
}

// Error codes, handles, files ---------------------------------------------

TEST(FileErrorWinTest, TranslatesWindowsErrors) {
  struct Case {
    DWORD os_error;
    File::Error want;
  };
  const Case cases[] = {
      {ERROR_FILE_NOT_FOUND, File::kFileErrorNotFound},
      {ERROR_PATH_NOT_FOUND, File::kFileErrorNotFound},
      {ERROR_TOO_MANY_OPEN_FILES, File::kFileErrorTooManyOpened},
      {ERROR_ACCESS_DENIED, File::kFileErrorAccessDenied},
      {ERROR_NOT_ENOUGH_MEMORY, File::kFileErrorNoMemory},
      {ERROR_OUTOFMEMORY, File::kFileErrorNoMemory},
      {ERROR_NOT_READY, File::kFileErrorIO},
      {ERROR_SECTOR_NOT_FOUND, File::kFileErrorIO},
      {ERROR_DEV_NOT_EXIST, File::kFileErrorIO},
      {ERROR_IO_DEVICE, File::kFileErrorIO},
      {ERROR_FILE_CORRUPT, File::kFileErrorIO},
      {ERROR_DISK_CORRUPT, File::kFileErrorIO},
      {ERROR_SHARING_VIOLATION, File::kFileErrorInUse},
      {ERROR_HANDLE_DISK_FULL, File::kFileErrorNoSpace},
      {ERROR_DISK_FULL, File::kFileErrorNoSpace},
      {314, File::kFileErrorNoSpace},  // ERROR_DISK_RESOURCES_EXHAUSTED
      {ERROR_FILE_EXISTS, File::kFileErrorExists},
      {ERROR_ALREADY_EXISTS, File::kFileErrorExists},
      {ERROR_USER_MAPPED_FILE, File::kFileErrorInvalidOperation},
      {ERROR_INVALID_HANDLE, File::kFileErrorFailed},
      {ERROR_BAD_PATHNAME, File::kFileErrorFailed},
      {0, File::kFileErrorFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(File::OSErrorToFileError(c.os_error), c.want) << c.os_error;
  }
  SetLastError(ERROR_ALREADY_EXISTS);
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorExists);
}

TEST_F(FileUtilWinTest, OverlappedFilesReadAndWriteInPlace) {
  File file(In("async"), File::kFlagCreate | File::kFlagRead |
                             File::kFlagWrite | File::kFlagAsync);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.Write(0, "hello", 5), 5);
  EXPECT_EQ(file.WriteAtCurrentPos("ab", 2), 2);
  EXPECT_EQ(file.WriteAtCurrentPos("cd", 2), 2);
  char buffer[8] = {};
  EXPECT_EQ(file.Read(0, buffer, 5), 5);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(file.Read(100, buffer, 5), 0);
  EXPECT_EQ(file.GetLength(), 5);
}

TEST_F(FileUtilWinTest, PositionedIoKeepsTheFilePosition) {
  File file(In("f"), File::kFlagCreate | File::kFlagRead | File::kFlagWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.WriteAtCurrentPos("abc", 3), 3);
  EXPECT_EQ(file.Write(10, "z", 1), 1);
  char c = 0;
  EXPECT_EQ(file.Read(0, &c, 1), 1);
  EXPECT_EQ(file.Seek(File::kFromCurrent, 0), 3);
  EXPECT_EQ(file.WriteAtCurrentPos("d", 1), 1);
  EXPECT_EQ(file.GetLength(), 11);
  EXPECT_EQ(ReadText(In("f")).substr(0, 4), "abcd");
}

TEST_F(FileUtilWinTest, DeleteAfterRebootIsScheduled) {
  ASSERT_TRUE(WriteText(In("later"), "x"));
  EXPECT_TRUE(DeleteFileAfterReboot(In("later")));
  // Nothing goes before the system starts again.
  EXPECT_TRUE(PathExists(In("later")));
  testing_files::SetLastError(0);
  EXPECT_FALSE(DeleteFileAfterReboot(FilePath("C:\\" + std::string(300, 'n'))));
  EXPECT_EQ(testing_files::LastError(), ERROR_BAD_PATHNAME);
}

TEST(ScopedHandleWinTest, ClosesItsHandle) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  DWORD flags = 0;
  {
    win::ScopedHandle handle(event);
    EXPECT_TRUE(handle.IsValid());
    win::ScopedHandle moved(std::move(handle));
    EXPECT_FALSE(handle.IsValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_TRUE(GetHandleInformation(event, &flags));
  }
  EXPECT_FALSE(GetHandleInformation(event, &flags));

  HANDLE kept = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    win::ScopedHandle handle(kept);
    EXPECT_EQ(handle.Take(), kept);
  }
  EXPECT_TRUE(GetHandleInformation(kept, &flags));
  CloseHandle(kept);
  EXPECT_FALSE(win::ScopedHandle(nullptr).IsValid());
  EXPECT_FALSE(win::ScopedHandle(INVALID_HANDLE_VALUE).IsValid());
}

}  // namespace
}  // namespace lumo
