// Behaviour that only a POSIX file system shows: symbolic links, permission
// bits, FIFOs, names with backslashes, immutable files and moves between
// file systems.

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lumo/files/file.h"
#include "lumo/files/file_enumerator.h"
#include "lumo/files/file_util.h"
#include "lumo/files/internal/directory_walk_hook.h"
#include "lumo/files/scoped_handle.h"
#include "lumo/files/scoped_temp_dir.h"
#include "lumo/files/testing/file_test_util.h"

namespace lumo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_files::Native;
using testing_files::ReadText;
using testing_files::WriteText;

mode_t ModeOf(const FilePath& path) {
  struct stat st;
  if (lstat(Native(path).c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool IsLink(const FilePath& path) {
  struct stat st;
  return lstat(Native(path).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string LinkTarget(const FilePath& link) {
  char target[4096];
  const ssize_t length = readlink(Native(link).c_str(), target, sizeof(target));
  return length < 0 ? "<no link>" : std::string(target, length);
}

bool SetImmutable(const FilePath& path, bool immutable) {
  const int fd = open(Native(path).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  close(fd);
  return ok;
}

class FileUtilPosixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp_dir_.CreateUniqueTempDir());
    ASSERT_TRUE(outside_.CreateUniqueTempDir());
  }
  void TearDown() override {
    for (const FilePath& path : immutable_) SetImmutable(path, false);
  }

  FilePath In(const std::string& name) const {
    return temp_dir_.GetPath().Append(name);
  }
  FilePath Out(const std::string& name) const {
    return outside_.GetPath().Append(name);
  }
  void Link(const FilePath& target, const FilePath& link) {
    ASSERT_EQ(symlink(Native(target).c_str(), Native(link).c_str()), 0);
  }
  // An entry that not even root may change; skips the test where the file
  // system or the privileges do not allow it.
  void MakeImmutable(const FilePath& path) {
    if (!SetImmutable(path, true)) {
      GTEST_SKIP() << "immutable files are not available here";
    }
    immutable_.push_back(path);
  }

  // A tree that links to files and directories of another tree.
  void MakeTreeWithOutsideLinks() {
    ASSERT_TRUE(CreateDirectoryA(Out("dir").Append("deep")));
    ASSERT_TRUE(WriteText(Out("dir").Append("deep").Append("secret"), "s"));
    ASSERT_TRUE(WriteText(Out("file"), "outside"));
    ASSERT_EQ(chmod(Native(Out("file")).c_str(), 0444), 0);
    ASSERT_EQ(chmod(Native(Out("dir")).c_str(), 0555), 0);

    ASSERT_TRUE(CreateDirectoryA(In("tree").Append("sub")));
    ASSERT_TRUE(WriteText(In("tree").Append("sub").Append("own"), "own"));
    Link(Out("dir"), In("tree").Append("sub").Append("link_dir"));
    Link(Out("file"), In("tree").Append("link_file"));
    Link(Out("nothing"), In("tree").Append("dangling"));
  }
  void ExpectOutsideIntact() {
    EXPECT_EQ(ReadText(Out("dir").Append("deep").Append("secret")), "s");
    EXPECT_EQ(ReadText(Out("file")), "outside");
    EXPECT_EQ(ModeOf(Out("file")), 0444u);
    EXPECT_EQ(ModeOf(Out("dir")), 0555u);
  }

  ScopedTempDir temp_dir_;
  ScopedTempDir outside_;
  std::vector<FilePath> immutable_;
};

// Plays a racing process: once the walk has listed `listed`, `swapped` is
// moved out of the tree and a link to `victim` takes its place.
struct SwapPlan {
  FilePath listed;
  FilePath swapped;
  FilePath moved_to;
  FilePath victim;
  bool done = false;
};
SwapPlan* g_swap_plan = nullptr;

void SwapWhenListed(const FilePath& directory) {
  SwapPlan* plan = g_swap_plan;
  if (plan == nullptr || plan->done || directory != plan->listed) return;
  plan->done = true;
  ASSERT_EQ(
      rename(Native(plan->swapped).c_str(), Native(plan->moved_to).c_str()), 0);
  ASSERT_EQ(
      symlink(Native(plan->victim).c_str(), Native(plan->swapped).c_str()), 0);
}

class SwappedDirectoryTest : public FileUtilPosixTest {
 protected:
  void SetUp() override {
    FileUtilPosixTest::SetUp();
    MakeTreeAndVictim();
    internal::SetDirectoryListedHookForTesting(&SwapWhenListed);
  }
  void TearDown() override {
    internal::SetDirectoryListedHookForTesting(nullptr);
    g_swap_plan = nullptr;
    FileUtilPosixTest::TearDown();
  }

  void MakeTreeAndVictim() {
    // The victim holds 100 files and a directory of the name that the tree
    // has below the swapped directory.
    ASSERT_TRUE(CreateDirectoryA(Out("victim").Append("deeper")));
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(
          WriteText(Out("victim").Append("victim_" + std::to_string(i)), "v"));
    }
    ASSERT_TRUE(
        WriteText(Out("victim").Append("deeper").Append("victim_deep"), "v"));
    ASSERT_EQ(chmod(Native(Out("victim").Append("deeper")).c_str(), 0555), 0);

    ASSERT_TRUE(CreateDirectoryA(In("tree").Append("sub").Append("deeper")));
    ASSERT_TRUE(WriteText(In("tree").Append("sub").Append("own"), "own"));
    ASSERT_TRUE(WriteText(
        In("tree").Append("sub").Append("deeper").Append("own_deep"), "own"));
    // Read-only, so that a walk has to make it writable to empty it.
    ASSERT_EQ(
        chmod(Native(In("tree").Append("sub").Append("deeper")).c_str(), 0555),
        0);
  }

  // Swaps tree/sub once `listed` has been listed.
  void PlanSwap(const FilePath& listed) {
    plan_.listed = listed;
    plan_.swapped = In("tree").Append("sub");
    plan_.moved_to = In("moved_sub");
    plan_.victim = Out("victim");
    plan_.done = false;
    g_swap_plan = &plan_;
  }

  void ExpectVictimIntact() {
    FileEnumerator files(Out("victim"), true, FileEnumerator::kFiles);
    int count = 0;
    for (FilePath path = files.Next(); !path.empty(); path = files.Next()) {
      ++count;
    }
    EXPECT_EQ(count, 101);
    EXPECT_EQ(ModeOf(Out("victim").Append("deeper")), 0555u);
  }

  SwapPlan plan_;
};

TEST_F(SwappedDirectoryTest, RecursiveDeleteNeverFollowsASwappedDirectory) {
  // Swapped before the walk enters it, and after it has been entered but
  // before its own subdirectory is.
  for (const FilePath& listed : {In("tree"), In("tree").Append("sub")}) {
    SCOPED_TRACE(listed.value());
    PlanSwap(listed);
    // The link that took the directory's place is removed itself (after the
    // entries of the real directory, when that was open already).
    EXPECT_TRUE(DeleteFileRecursively(In("tree")));
    EXPECT_TRUE(plan_.done);
    EXPECT_FALSE(PathExists(In("tree")));
    ExpectVictimIntact();
    ASSERT_TRUE(DeleteFileRecursively(In("moved_sub")));
    ExpectVictimIntact();
    MakeTreeAndVictim();
  }
}

TEST_F(SwappedDirectoryTest, TreeCopyNeverFollowsASwappedDirectory) {
  struct Case {
    FilePath listed;
    bool copied;
  };
  // Swapped before the copy enters it: the source changed under the copy,
  // which fails and removes what it made. Swapped once it is open: the copy
  // takes what the real directory holds.
  for (const Case& c :
       {Case{In("tree"), false}, Case{In("tree").Append("sub"), true}}) {
    SCOPED_TRACE(c.listed.value());
    PlanSwap(c.listed);
    EXPECT_EQ(CopyDirectory(In("tree"), In("copy"), true), c.copied);
    EXPECT_TRUE(plan_.done);
    EXPECT_EQ(PathExists(In("copy")), c.copied);
    FileEnumerator copied(In("copy"), true, FileEnumerator::kFiles);
    for (FilePath path = copied.Next(); !path.empty(); path = copied.Next()) {
      EXPECT_EQ(ReadText(path), "own") << path.value();
    }
    ExpectVictimIntact();
    ASSERT_TRUE(DeleteFileRecursively(In("copy")));
    ASSERT_TRUE(DeleteFileRecursively(In("tree")));
    ASSERT_TRUE(DeleteFileRecursively(In("moved_sub")));
    MakeTreeAndVictim();
  }
}

TEST_F(SwappedDirectoryTest, EnumerationNeverFollowsASwappedDirectory) {
  PlanSwap(In("tree").Append("sub"));
  FileEnumerator walker(In("tree"), true,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  std::vector<std::string> names;
  for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
    names.push_back(path.BaseName().value());
  }
  EXPECT_TRUE(plan_.done);
  // What was listed before the swap, and the real subdirectory's own entry.
  EXPECT_THAT(names, ElementsAre("sub", "deeper", "own", "own_deep"));
}

TEST_F(FileUtilPosixTest, RecursiveDeleteRemovesLinksButNotTheirTargets) {
  MakeTreeWithOutsideLinks();
  EXPECT_TRUE(DeleteFileRecursively(In("tree")));
  EXPECT_FALSE(PathExists(In("tree")));
  ExpectOutsideIntact();
}

TEST_F(FileUtilPosixTest, DeletingALinkRemovesOnlyTheLink) {
  MakeTreeWithOutsideLinks();
  const FilePath link_dir = In("tree").Append("sub").Append("link_dir");
  ASSERT_TRUE(DirectoryExists(link_dir));
  // Also spelled with a trailing separator, which would make the system
  // resolve the link.
  EXPECT_TRUE(DeleteFileA(FilePath(link_dir.value() + "\\"), true));
  EXPECT_FALSE(PathExists(link_dir));
  EXPECT_TRUE(DeleteFileA(In("tree").Append("link_file"), false));
  EXPECT_TRUE(DeleteFileA(In("tree").Append("dangling"), false));
  EXPECT_FALSE(PathExists(In("tree").Append("dangling")));
  // A pattern delete treats links the same way.
  Link(Out("dir"), In("tree").Append("again_dir"));
  EXPECT_TRUE(DeleteFileA(In("tree").Append("again*"), true));
  EXPECT_FALSE(PathExists(In("tree").Append("again_dir")));
  ExpectOutsideIntact();
}

TEST_F(FileUtilPosixTest, EnumerationDoesNotEnterLinks) {
  MakeTreeWithOutsideLinks();
  std::vector<std::string> names;
  FileEnumerator walker(In("tree"), true,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
    FilePath relative;
    ASSERT_TRUE(In("tree").AppendRelativePath(path, &relative));
    names.push_back(Native(relative));
    if (relative.BaseName().value() == "link_dir") {
      EXPECT_TRUE(walker.GetInfo().IsDirectory());
      EXPECT_TRUE(walker.GetInfo().IsSymbolicLink());
    }
  }
  EXPECT_THAT(names, ElementsAre("dangling", "link_file", "sub", "sub/link_dir",
                                 "sub/own"));

  // The root itself may be a link; that is where the caller asked to go.
  FileEnumerator through_root(In("tree").Append("sub").Append("link_dir"), true,
                              FileEnumerator::kFiles);
  const FilePath found = through_root.Next();
  EXPECT_EQ(found.BaseName().value(), "secret");
  EXPECT_TRUE(through_root.Next().empty());
}

TEST_F(FileUtilPosixTest, CopyTreeCopiesLinksAsLinks) {
  MakeTreeWithOutsideLinks();
  ASSERT_TRUE(CopyDirectory(In("tree"), In("copy"), true));
  // Nothing outside the tree is copied: each link comes out as a link with
  // the same target, whatever it points at (or whether it points at all).
  for (const FilePath& link : {FilePath("sub").Append("link_dir"),
                               FilePath("link_file"), FilePath("dangling")}) {
    const FilePath copy = In("copy").Append(link);
    EXPECT_TRUE(IsLink(copy)) << link.value();
    EXPECT_EQ(LinkTarget(copy), LinkTarget(In("tree").Append(link)));
  }
  EXPECT_EQ(ReadText(In("copy").Append("sub").Append("own")), "own");
  ExpectOutsideIntact();

  // A link in the target where a directory is to go is not followed out of
  // the target either: the copy fails.
  ASSERT_TRUE(CreateDirectoryA(In("target").Append("tree")));
  Link(Out("dir"), In("target").Append("tree").Append("sub"));
  errno = 0;
  EXPECT_FALSE(CopyDirectory(In("tree"), In("target"), true));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(PathExists(Out("dir").Append("own")));
  EXPECT_TRUE(IsLink(In("target").Append("tree").Append("sub")));
  ExpectOutsideIntact();

  // Without recursion, links to files are copied, links to directories
  // left out like directories.
  ASSERT_TRUE(CopyDirectory(In("tree").Append("sub"), In("flat"), false));
  EXPECT_EQ(ReadText(In("flat").Append("own")), "own");
  EXPECT_FALSE(PathExists(In("flat").Append("link_dir")));
  ASSERT_TRUE(CopyDirectory(In("tree"), In("flat2"), false));
  EXPECT_TRUE(IsLink(In("flat2").Append("link_file")));
  EXPECT_TRUE(IsLink(In("flat2").Append("dangling")));
  EXPECT_FALSE(PathExists(In("flat2").Append("sub")));
}

TEST_F(FileUtilPosixTest, FailedTreeCopyRemovesWhatItCreated) {
  MakeTreeWithOutsideLinks();
  // A FIFO cannot be copied; named so that it comes after the links and
  // the subdirectory have been copied, it fails the copy as a whole.
  ASSERT_EQ(mkfifo(Native(In("tree").Append("zz_fifo")).c_str(), 0600), 0);
  errno = 0;
  EXPECT_FALSE(CopyDirectory(In("tree"), In("copy"), true));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(PathExists(In("copy")));

  // An existing target keeps what it had, and only that.
  ASSERT_TRUE(CreateDirectoryA(In("existing")));
  ASSERT_TRUE(WriteText(In("existing").Append("mine"), "mine"));
  EXPECT_FALSE(CopyDirectory(In("tree"), In("existing"), true));
  EXPECT_FALSE(PathExists(In("existing").Append("tree")));
  EXPECT_EQ(ReadText(In("existing").Append("mine")), "mine");
  FileEnumerator left(In("existing"), true,
                      FileEnumerator::kFiles | FileEnumerator::kDirectories);
  EXPECT_EQ(left.Next(), In("existing").Append("mine"));
  EXPECT_TRUE(left.Next().empty());
  // The source is whole.
  EXPECT_TRUE(IsLink(In("tree").Append("dangling")));
  EXPECT_EQ(ReadText(In("tree").Append("sub").Append("own")), "own");
  ExpectOutsideIntact();
}

TEST_F(FileUtilPosixTest, FailedTreeCopyKeepsTheFilesItWouldReplace) {
  ASSERT_TRUE(CreateDirectoryA(In("src").Append("sub")));
  ASSERT_TRUE(WriteText(In("src").Append("a"), "new a"));
  ASSERT_TRUE(WriteText(In("src").Append("sub").Append("c"), "new c"));
  ASSERT_TRUE(WriteText(In("src").Append("sub").Append("d"), "new d"));
  // Copied last, and refused.
  ASSERT_EQ(mkfifo(Native(In("src").Append("zz_fifo")).c_str(), 0600), 0);
  const FilePath old_copy = In("dst").Append("src");
  ASSERT_TRUE(CreateDirectoryA(old_copy.Append("sub")));
  ASSERT_TRUE(WriteText(old_copy.Append("a"), "old a"));
  ASSERT_TRUE(WriteText(old_copy.Append("sub").Append("c"), "old c"));

  errno = 0;
  EXPECT_FALSE(CopyDirectory(In("src"), In("dst"), true));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(ReadText(old_copy.Append("a")), "old a");
  EXPECT_EQ(ReadText(old_copy.Append("sub").Append("c")), "old c");
  // Nothing new is left, not even beside the files that were kept.
  std::vector<std::string> names;
  FileEnumerator left(In("dst"), true,
                      FileEnumerator::kFiles | FileEnumerator::kDirectories);
  for (FilePath path = left.Next(); !path.empty(); path = left.Next()) {
    names.push_back(path.BaseName().value());
  }
  EXPECT_THAT(names, ElementsAre("src", "a", "sub", "c"));

  // Once the copy can succeed, the files are replaced.
  ASSERT_EQ(unlink(Native(In("src").Append("zz_fifo")).c_str()), 0);
  ASSERT_TRUE(CopyDirectory(In("src"), In("dst"), true));
  EXPECT_EQ(ReadText(old_copy.Append("a")), "new a");
  EXPECT_EQ(ReadText(old_copy.Append("sub").Append("c")), "new c");
  EXPECT_EQ(ReadText(old_copy.Append("sub").Append("d")), "new d");
}

TEST_F(FileUtilPosixTest, MoveOrCopyIntoTheParentThroughALinkIsRefused) {
  ASSERT_TRUE(CreateDirectoryA(In("x").Append("a")));
  ASSERT_TRUE(WriteText(In("x").Append("a").Append("f"), "F"));
  Link(In("x"), In("to_x"));
  struct stat before;
  ASSERT_EQ(stat(Native(In("x").Append("a").Append("f")).c_str(), &before), 0);
  errno = 0;
  EXPECT_FALSE(Move(In("x").Append("a"), In("to_x")));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(CopyDirectory(In("x").Append("a"), In("to_x"), true));
  EXPECT_EQ(errno, EINVAL);
  // The very same file, not a copy written over it.
  struct stat after;
  ASSERT_EQ(stat(Native(In("x").Append("a").Append("f")).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(ReadText(In("x").Append("a").Append("f")), "F");
}

TEST_F(FileUtilPosixTest, CopyRefusesSpecialFilesWithoutBlocking) {
  ASSERT_TRUE(CreateDirectoryA(In("tree")));
  ASSERT_TRUE(WriteText(In("tree").Append("a"), "a"));
  ASSERT_EQ(mkfifo(Native(In("tree").Append("fifo")).c_str(), 0600), 0);
  Link(FilePath("/dev/zero"), In("tree").Append("zero"));

  errno = 0;
  EXPECT_FALSE(CopyFileA(In("tree").Append("fifo"), In("fifo_copy")));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(CopyFileA(In("tree").Append("zero"), In("zero_copy")));
  EXPECT_FALSE(CopyDirectory(In("tree"), In("copy"), true));
  EXPECT_FALSE(PathExists(In("fifo_copy")));
  EXPECT_FALSE(PathExists(In("zero_copy")));
  EXPECT_FALSE(PathExists(In("copy")));
}

TEST_F(FileUtilPosixTest, NamesWithBackslashesAreNeverMisread) {
  // Read through FilePath, this name would climb two levels up to "victim".
  ASSERT_TRUE(CreateDirectoryA(In("x").Append("tree")));
  ASSERT_TRUE(WriteText(In("victim"), "precious"));
  const std::string tricky = Native(In("x").Append("tree")) + "/..\\..\\victim";
  {
    const int fd = open(tricky.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }

  FileEnumerator walker(In("x"), true,
                        FileEnumerator::kFiles | FileEnumerator::kDirectories);
  EXPECT_EQ(walker.Next(), In("x").Append("tree"));
  EXPECT_TRUE(walker.Next().empty());
  // Not listed, but there.
  EXPECT_FALSE(IsDirectoryEmpty(In("x").Append("tree")));

  // Deleting names each entry inside its own directory, so the entry itself
  // goes and the victim stays.
  EXPECT_TRUE(DeleteFileRecursively(In("x")));
  EXPECT_FALSE(PathExists(In("x")));
  EXPECT_EQ(ReadText(In("victim")), "precious");
}

TEST_F(FileUtilPosixTest, NamesWithWildcardCharactersAreTakenLiterally) {
  // "*" and "?" are ordinary characters in names here (files received as
  // "*" or "Why?.pdf").
  const FilePath dir = In("dir");
  ASSERT_TRUE(CreateDirectoryA(dir));
  for (const char* name : {"*", "Why?.pdf", "WhyX.pdf", "a", "b.pdf"}) {
    ASSERT_TRUE(WriteText(dir.Append(name), name)) << name;
  }
  ASSERT_TRUE(CreateDirectoryA(dir.Append("sub?")));
  ASSERT_TRUE(WriteText(dir.Append("sub?").Append("inner"), "i"));
  ASSERT_TRUE(CreateDirectoryA(dir.Append("subX")));
  auto names = [&dir] {
    std::vector<std::string> found;
    FileEnumerator walker(
        dir, false, FileEnumerator::kFiles | FileEnumerator::kDirectories);
    for (FilePath path = walker.Next(); !path.empty(); path = walker.Next()) {
      found.push_back(path.BaseName().value());
    }
    return found;
  };
  ASSERT_THAT(names(), ElementsAre("*", "a", "b.pdf", "sub?", "subX",
                                   "Why?.pdf", "WhyX.pdf"));

  // An enumeration selects the entry of that very name alone; "*" is still
  // every name.
  FileEnumerator literal(dir, false, FileEnumerator::kFiles, "Why?.pdf");
  EXPECT_EQ(literal.Next(), dir.Append("Why?.pdf"));
  EXPECT_TRUE(literal.Next().empty());
  FileEnumerator every(dir, false, FileEnumerator::kFiles, "*",
                       FileEnumerator::FolderSearchPolicy::kAll);
  int count = 0;
  while (!every.Next().empty()) ++count;
  EXPECT_EQ(count, 5);

  // An existing name is deleted exactly.
  EXPECT_TRUE(DeleteFileA(dir.Append("*"), false));
  EXPECT_TRUE(DeleteFileA(dir.Append("Why?.pdf"), false));
  EXPECT_TRUE(DeleteFileA(dir.Append("sub?"), true));
  EXPECT_THAT(names(), ElementsAre("a", "b.pdf", "subX", "WhyX.pdf"));
  // A name that does not exist is still a pattern.
  EXPECT_TRUE(DeleteFileA(dir.Append("Why?.pdf"), false));
  EXPECT_THAT(names(), ElementsAre("a", "b.pdf", "subX"));
  EXPECT_TRUE(DeleteFileA(dir.Append("*"), false));
  EXPECT_THAT(names(), ElementsAre("subX"));
}

TEST_F(FileUtilPosixTest, TreeCopiesAndMovesCarryNamesWithBackslashes) {
  // A file and a directory whose names hold a backslash, beside plain ones.
  ASSERT_TRUE(CreateDirectoryA(In("tree")));
  const std::string tree = Native(In("tree"));
  ASSERT_EQ(mkdir((tree + "/dir\\name").c_str(), 0700), 0);
  ASSERT_TRUE(WriteText(In("tree").Append("a"), "a"));
  for (const std::string name : {"/file\\name", "/dir\\name/inner"}) {
    const int fd =
        open((tree + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "odd", 3), 3);
    close(fd);
  }
  auto expect_whole = [](const std::string& root) {
    std::ifstream in(root + "/dir\\name/inner");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "odd") << root;
    std::ifstream file(root + "/file\\name");
    text.clear();
    file >> text;
    EXPECT_EQ(text, "odd") << root;
  };

  ASSERT_TRUE(CopyDirectory(In("tree"), In("copy"), true));
  expect_whole(Native(In("copy")));
  EXPECT_EQ(ReadText(In("copy").Append("a")), "a");

  // A move that falls back to copying deletes the source only after the
  // whole tree has been copied.
  ASSERT_TRUE(internal::CopyAndDeleteDirectory(In("tree"), In("moved")));
  expect_whole(Native(In("moved")));
  EXPECT_FALSE(PathExists(In("tree")));
}

TEST_F(FileUtilPosixTest, TemporaryEntriesArePrivate) {
  FilePath file;
  ASSERT_TRUE(CreateTemporaryFileInDir(temp_dir_.GetPath(), &file));
  EXPECT_EQ(ModeOf(file), 0600u);
  FilePath dir;
  ASSERT_TRUE(CreateTemporaryDirInDir(temp_dir_.GetPath(), "p", &dir));
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(temp_dir_.GetPath()), 0700u);
  ScopedTempDir scoped;
  ASSERT_TRUE(scoped.CreateUniqueTempDirUnderPath(In("base")));
  EXPECT_EQ(ModeOf(scoped.GetPath()), 0700u);
}

TEST_F(FileUtilPosixTest, CopyKeepsModeAndModificationTime) {
  ASSERT_TRUE(WriteText(In("src"), "data"));
  ASSERT_EQ(chmod(Native(In("src")).c_str(), 0640), 0);
  const struct timespec times[2] = {{1000000000, 0}, {1200000000, 500}};
  ASSERT_EQ(utimensat(AT_FDCWD, Native(In("src")).c_str(), times, 0), 0);
  ASSERT_TRUE(CopyFileA(In("src"), In("dst")));
  EXPECT_EQ(ModeOf(In("dst")), 0640u);
  File::Info info;
  ASSERT_TRUE(GetFileInfo(In("dst"), &info));
  EXPECT_EQ(info.last_modified,
            absl::FromUnixSeconds(1200000000) + absl::Nanoseconds(500));
}

TEST_F(FileUtilPosixTest, ImmutableEntriesFailWithAccessDenied) {
  ASSERT_TRUE(CreateDirectoryA(In("tree").Append("sub")));
  ASSERT_TRUE(WriteText(In("tree").Append("a"), "a"));
  ASSERT_TRUE(WriteText(In("tree").Append("keep"), "keep"));
  ASSERT_TRUE(WriteText(In("tree").Append("z"), "z"));
  ASSERT_TRUE(WriteText(In("tree").Append("sub").Append("b"), "b"));
  MakeImmutable(In("tree").Append("keep"));
  if (IsSkipped()) return;

  // Every other entry is still deleted; the first failure is the result.
  errno = 0;
  EXPECT_FALSE(DeleteFileRecursively(In("tree")));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorAccessDenied);
  FileEnumerator left(In("tree"), true,
                      FileEnumerator::kFiles | FileEnumerator::kDirectories);
  EXPECT_EQ(left.Next(), In("tree").Append("keep"));
  EXPECT_TRUE(left.Next().empty());

  File file(In("tree").Append("keep"), File::kFlagOpen | File::kFlagWrite);
  EXPECT_EQ(file.error_details(), File::kFileErrorAccessDenied);
  errno = 0;
  EXPECT_FALSE(Move(In("tree").Append("keep"), In("moved")));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorAccessDenied);
  EXPECT_FALSE(PathExists(In("moved")));
  EXPECT_EQ(ReadText(In("tree").Append("keep")), "keep");

  // A directory move that cannot remove all of its source once the whole
  // tree has been copied fails, and the target keeps that whole copy.
  ASSERT_TRUE(WriteText(In("tree").Append("other"), "other"));
  errno = 0;
  EXPECT_FALSE(internal::CopyAndDeleteDirectory(In("tree"), In("copied")));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ReadText(In("copied").Append("keep")), "keep");
  EXPECT_EQ(ReadText(In("copied").Append("other")), "other");
  EXPECT_EQ(ReadText(In("tree").Append("keep")), "keep");
  EXPECT_FALSE(PathExists(In("tree").Append("other")));
  // The same through Move, which falls back to copying into a full
  // directory of the source's name at the target.
  ASSERT_TRUE(WriteText(In("tree").Append("other"), "other"));
  ASSERT_TRUE(CreateDirectoryA(In("full").Append("tree")));
  ASSERT_TRUE(WriteText(In("full").Append("tree").Append("x"), "x"));
  errno = 0;
  EXPECT_FALSE(Move(In("tree"), In("full")));
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(ReadText(In("full").Append("tree").Append("keep")), "keep");
  EXPECT_EQ(ReadText(In("full").Append("tree").Append("other")), "other");

  ASSERT_TRUE(CreateDirectoryA(In("locked")));
  MakeImmutable(In("locked"));
  File::Error error = File::kFileOk;
  EXPECT_FALSE(CreateDirectoryAndGetError(
      In("locked").Append("new").Append("x"), &error));
  EXPECT_EQ(error, File::kFileErrorAccessDenied);
  EXPECT_FALSE(PathIsWritable(In("locked")));
  EXPECT_FALSE(
      CopyFileA(In("tree").Append("keep"), In("locked").Append("copy")));
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorAccessDenied);
  FilePath temp;
  EXPECT_FALSE(CreateTemporaryFileInDir(In("locked"), &temp));
  EXPECT_TRUE(IsDirectoryEmpty(In("locked")));
  error = File::kFileOk;
  EXPECT_FALSE(ReplaceFileA(In("tree").Append("keep"), In("locked").Append("r"),
                            &error));
  EXPECT_EQ(error, File::kFileErrorAccessDenied);
}

TEST_F(FileUtilPosixTest, MovesBetweenFileSystems) {
  // /dev/shm is a memory file system on Linux; the temporary directory is
  // usually on disk.
  struct stat shm;
  struct stat temp;
  if (stat("/dev/shm", &shm) != 0 ||
      stat(Native(temp_dir_.GetPath()).c_str(), &temp) != 0 ||
      shm.st_dev == temp.st_dev || access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second file system to move to";
  }
  ScopedTempDir other;
  ASSERT_TRUE(other.CreateUniqueTempDirUnderPath(FilePath("/dev/shm")));

  ASSERT_TRUE(WriteText(In("file"), "moving"));
  ASSERT_TRUE(Move(In("file"), other.GetPath().Append("file")));
  EXPECT_FALSE(PathExists(In("file")));
  EXPECT_EQ(ReadText(other.GetPath().Append("file")), "moving");

  ASSERT_TRUE(CreateDirectoryA(In("dir").Append("sub")));
  ASSERT_TRUE(WriteText(In("dir").Append("sub").Append("f"), "deep"));
  // Every entry goes along, links as links, names that FilePath cannot
  // spell included.
  Link(FilePath("sub"), In("dir").Append("link"));
  const std::string odd_name = "/sub/odd\\name";
  {
    const int fd = open((Native(In("dir")) + odd_name).c_str(),
                        O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  // Onto an empty directory it goes inside, as on one file system.
  const FilePath empty = other.GetPath().Append("empty");
  ASSERT_TRUE(CreateDirectoryA(empty));
  ASSERT_TRUE(Move(In("dir"), empty));
  EXPECT_FALSE(PathExists(In("dir")));
  const FilePath moved = empty.Append("dir");
  EXPECT_EQ(ReadText(moved.Append("sub").Append("f")), "deep");
  EXPECT_EQ(LinkTarget(moved.Append("link")), "sub");
  struct stat odd;
  EXPECT_EQ(lstat((Native(moved) + odd_name).c_str(), &odd), 0);

  ASSERT_TRUE(WriteText(In("old"), "old"));
  ASSERT_TRUE(WriteText(other.GetPath().Append("new"), "new"));
  File::Error error = File::kFileOk;
  ASSERT_TRUE(ReplaceFileA(other.GetPath().Append("new"), In("old"), &error));
  EXPECT_EQ(ReadText(In("old")), "new");
  EXPECT_FALSE(PathExists(other.GetPath().Append("new")));
}

TEST(ScopedHandleTest, ClosesItsDescriptor) {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    win::ScopedHandle handle(fd);
    EXPECT_TRUE(handle.IsValid());
    EXPECT_EQ(handle.Get(), fd);
    win::ScopedHandle moved(std::move(handle));
    EXPECT_FALSE(handle.IsValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  const int kept = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(kept, 0);
  {
    win::ScopedHandle handle(kept);
    EXPECT_EQ(handle.Take(), kept);
    EXPECT_FALSE(handle.IsValid());
  }
  EXPECT_NE(fcntl(kept, F_GETFD), -1);
  {
    File file(kept);  // File closes what it adopts.
  }
  EXPECT_EQ(fcntl(kept, F_GETFD), -1);
  EXPECT_FALSE(win::ScopedHandle(-5).IsValid());
}

}  // namespace
}  // namespace lumo
