/*
 * Tests File against real files, along with the FILETIME conversions and, outside Windows, the
 * errno translation. The FileTest cases each work in a temporary directory made by SetUp and name
 * their files through PathOf. Many run a sequence in which later expectations depend on the
 * length, position or content left by earlier steps. Inner scopes matter, because a File closes
 * when its block ends and the next block then sees the result on disk.
 */
#include "lumo/files/file.h"

#include <cstring>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

#if !defined(_WIN32)
#include <cerrno>
#endif
#include "lumo/files/file_util.h"
#include "lumo/files/scoped_temp_dir.h"
#include "lumo/files/testing/file_test_util.h"

namespace lumo {
namespace {

using testing_files::ReadText;
using testing_files::WriteText;

// A failed ASSERT in SetUp makes the test body be skipped, so the tests can rely on the directory
// being there.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(temp_dir_.CreateUniqueTempDir()); }

  FilePath PathOf(const std::string& name) const {
    return temp_dir_.GetPath().Append(name);
  }

  ScopedTempDir temp_dir_;
};

TEST(FileTimeTest, Conversions) {
  // FILETIME counts units of 100 nanoseconds, low half first, so 10 units make one microsecond.
  EXPECT_EQ(FileTimeToMicroseconds(FILETIME{10, 0}), 1);
  // The high half counts 2^32 units: 4294967296 / 10 gives 429496729, with the remainder dropped.
  EXPECT_EQ(FileTimeToMicroseconds(FILETIME{0, 1}), (int64_t{1} << 32) / 10);
  // An all-zero FILETIME is read as the Unix epoch, not as the start of the FILETIME scale.
  EXPECT_EQ(FromFileTime(FILETIME{}), absl::UnixEpoch());

  // 116444736000000000 units is 1970 on the FILETIME scale; the extra 10 units are the microsecond
  // expected below.
  const uint64_t one_us_after_epoch = 116444736000000010ull;
  // The cast keeps the low 32 bits and the shift brings down the high 32.
  const FILETIME after{static_cast<uint32_t>(one_us_after_epoch),
                       static_cast<uint32_t>(one_us_after_epoch >> 32)};
  EXPECT_EQ(FromFileTime(after), absl::UnixEpoch() + absl::Microseconds(1));

  // One second before 1970 is one second before the epoch.
  const uint64_t before_epoch = 116444736000000000ull - 10000000ull;
  const FILETIME before{static_cast<uint32_t>(before_epoch),
                        static_cast<uint32_t>(before_epoch >> 32)};
  EXPECT_EQ(FromFileTime(before), absl::UnixEpoch() - absl::Seconds(1));
}

// The codes are errno values; Windows has its own table (file_win_test.cc).
#if !defined(_WIN32)
TEST(FileErrorTest, TranslatesSystemErrors) {
  struct Case {
    int os_error;
    File::Error want;
  };
  // EBADF, EINVAL and 0 have no entry in the translation and check its default.
  const Case cases[] = {
      {ENOENT, File::kFileErrorNotFound},
      {EEXIST, File::kFileErrorExists},
      {EACCES, File::kFileErrorAccessDenied},
      {EPERM, File::kFileErrorAccessDenied},
      {EMFILE, File::kFileErrorTooManyOpened},
      {ENFILE, File::kFileErrorTooManyOpened},
      {ENOMEM, File::kFileErrorNoMemory},
      {ENOSPC, File::kFileErrorNoSpace},
      {ENOTDIR, File::kFileErrorNotADirectory},
      {EIO, File::kFileErrorIO},
      {EBUSY, File::kFileErrorInUse},
      {EBADF, File::kFileErrorFailed},
      {EINVAL, File::kFileErrorFailed},
      {0, File::kFileErrorFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(File::OSErrorToFileError(static_cast<unsigned long>(c.os_error)),
              c.want)
        << "errno " << c.os_error;
  }
  // Larger than INT_MAX, so it takes the early return rather than the switch.
  EXPECT_EQ(File::OSErrorToFileError(~0ul), File::kFileErrorFailed);
  errno = EEXIST;
  EXPECT_EQ(File::GetLastFileError(), File::kFileErrorExists);
}
#endif

TEST_F(FileTest, DefaultHoldsNothing) {
  File file;
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::kFileErrorFailed);
  EXPECT_FALSE(file.created());
  // Asking for the length without a file fails instead of returning 0.
  EXPECT_EQ(file.GetLength(), -1);
}

// The file exists and is readable, so the missing disposition bit is the only cause for refusal.
TEST_F(FileTest, FlagsWithoutDispositionAreRefused) {
  ASSERT_TRUE(WriteText(PathOf("a"), "x"));
  // Cleared first, so that the code checked at the end must come from the refused open.
  testing_files::SetLastError(0);
  File file(PathOf("a"), File::kFlagRead);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::kFileErrorFailed);
  EXPECT_EQ(testing_files::LastError(), internal::kErrorInvalidArgument);
}

// The directory sub is real, so the system itself would resolve sub/../a to the existing file; the
// refusal has to come from File.
TEST_F(FileTest, ParentReferenceIsRefusedBeforeTheSystem) {
  ASSERT_TRUE(CreateDirectoryA(PathOf("sub")));
  ASSERT_TRUE(WriteText(PathOf("a"), "x"));
  // The file exists, but the path climbs through "..".
  File file(PathOf("sub").Append("..").Append("a"),
            File::kFlagOpen | File::kFlagRead);
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::kFileErrorAccessDenied);
  EXPECT_EQ(testing_files::LastError(), internal::kErrorAccessDenied);
  // Nothing is created through such a path either.
  File created(PathOf("sub").Append("..").Append("b"),
               File::kFlagCreate | File::kFlagWrite);
  EXPECT_FALSE(created.IsValid());
  // The path would have led to b beside sub, so its absence shows that no create was attempted.
  EXPECT_FALSE(PathExists(PathOf("b")));
}

// The blocks share one file and build on each other: it is missing at first, then created with
// five bytes, reopened, emptied and refilled. Reordering them changes what they test.
TEST_F(FileTest, Dispositions) {
  const FilePath path = PathOf("f");
  {
    File missing(path, File::kFlagOpen | File::kFlagRead);
    EXPECT_FALSE(missing.IsValid());
    EXPECT_EQ(missing.error_details(), File::kFileErrorNotFound);
    // The failed open is still the last system error, so translating it again gives the same
    // answer.
    EXPECT_EQ(File::GetLastFileError(), File::kFileErrorNotFound);
  }
  {
    // Truncation needs an existing file and does not create one.
    File truncated(path, File::kFlagOpenTruncated | File::kFlagWrite);
    EXPECT_EQ(truncated.error_details(), File::kFileErrorNotFound);
  }
  {
    File file(path, File::kFlagOpenAlways | File::kFlagWrite);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.error_details(), File::kFileOk);
    // Open-always reports created only for the call that made the file; the same flags in the next
    // block find it there.
    EXPECT_TRUE(file.created());
    EXPECT_EQ(file.WriteAtCurrentPos("hello", 5), 5);
  }
  {
    File file(path, File::kFlagOpenAlways | File::kFlagWrite);
    ASSERT_TRUE(file.IsValid());
    EXPECT_FALSE(file.created());
  }
  {
    File file(path, File::kFlagCreate | File::kFlagWrite);
    EXPECT_FALSE(file.IsValid());
    EXPECT_EQ(file.error_details(), File::kFileErrorExists);
  }
  // The refused create-new must not have touched the content.
  EXPECT_EQ(ReadText(path), "hello");
  {
    File file(path, File::kFlagOpen | File::kFlagRead);
    ASSERT_TRUE(file.IsValid());
    EXPECT_FALSE(file.created());
    EXPECT_EQ(file.GetLength(), 5);
  }
  {
    File file(path, File::kFlagCreateAlways | File::kFlagWrite);
    ASSERT_TRUE(file.IsValid());
    // The file existed, yet create-always reports it as created, and its five bytes are gone.
    EXPECT_TRUE(file.created());
    EXPECT_EQ(file.GetLength(), 0);
  }
  // Gives the file content again, so that a length of 0 below proves the truncation.
  ASSERT_TRUE(WriteText(path, "again"));
  {
    // Truncation wins over every other disposition bit.
    File file(path,
              File::kFlagCreate | File::kFlagOpenTruncated | File::kFlagWrite);
    // Had create-new won, the open would have failed because the file exists.
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.GetLength(), 0);
  }
  {
    // The later disposition bit wins: open-always over create-new.
    File file(path,
              File::kFlagCreate | File::kFlagOpenAlways | File::kFlagRead);
    ASSERT_TRUE(file.IsValid());
    // Open-always found the file of the earlier blocks, so nothing was created.
    EXPECT_FALSE(file.created());
  }
}

TEST_F(FileTest, PositionedAndSequentialIO) {
  File file(PathOf("io"),
            File::kFlagCreate | File::kFlagRead | File::kFlagWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.WriteAtCurrentPos("abcdef", 6), 6);
  // Seeking by 0 from the current position only reports it: 6 after writing six bytes.
  EXPECT_EQ(file.Seek(File::kFromCurrent, 0), 6);

  // Positioned writes and reads leave the position alone.
  EXPECT_EQ(file.Write(2, "XY", 2), 2);
  EXPECT_EQ(file.Seek(File::kFromCurrent, 0), 6);
  char buffer[16] = {};
  // A request past the end returns what there is, 6 of 16 bytes.
  EXPECT_EQ(file.Read(0, buffer, 16), 6);
  EXPECT_EQ(std::string(buffer, 6), "abXYef");
  EXPECT_EQ(file.Seek(File::kFromCurrent, 0), 6);

  // Offset 6 is exactly the end of the file. Reading there or beyond returns 0, which keeps the
  // end apart from the -1 of an error.
  EXPECT_EQ(file.Read(6, buffer, 4), 0);
  EXPECT_EQ(file.Read(1000, buffer, 4), 0);
  EXPECT_EQ(file.Read(0, buffer, -1), -1);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, -1), -1);
  EXPECT_EQ(file.WriteAtCurrentPos("x", -1), -1);
  EXPECT_EQ(file.Write(0, "x", -1), -1);

  // From position 1, reading three bytes ends at 4. One before the end is then 5, where a single
  // byte is left; the read after that finds the end.
  EXPECT_EQ(file.Seek(File::kFromBegin, 1), 1);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, 3), 3);
  EXPECT_EQ(std::string(buffer, 3), "bXY");
  EXPECT_EQ(file.Seek(File::kFromCurrent, 0), 4);
  EXPECT_EQ(file.Seek(File::kFromEnd, -1), 5);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, 16), 1);
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, 16), 0);
  EXPECT_EQ(file.Seek(File::kFromBegin, -1), -1);

  // Writing past the end leaves a hole of zeros.
  EXPECT_EQ(file.Write(8, "Z", 1), 1);
  // The file had 6 bytes; one byte at offset 8 makes 9, with offsets 6 and 7 never written.
  EXPECT_EQ(file.GetLength(), 9);
  EXPECT_EQ(file.Read(6, buffer, 3), 3);
  // The explicit length is needed because a string built from the literal alone would stop at its
  // first NUL.
  EXPECT_EQ(std::string(buffer, 3), std::string("\0\0Z", 3));
  EXPECT_TRUE(file.Flush());
}

TEST_F(FileTest, AppendWritesAtTheEnd) {
  ASSERT_TRUE(WriteText(PathOf("log"), "one"));
  File file(PathOf("log"), File::kFlagOpen | File::kFlagAppend);
  ASSERT_TRUE(file.IsValid());
  // The seek itself works, but append access still puts the next write at the end: the result is
  // "onetwo", not "two".
  EXPECT_EQ(file.Seek(File::kFromBegin, 0), 0);
  EXPECT_EQ(file.WriteAtCurrentPos("two", 3), 3);
  file.Close();
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(ReadText(PathOf("log")), "onetwo");
}

// The open succeeds, and each changing operation then fails by itself, for lack of write access.
TEST_F(FileTest, ReadOnlyFileRefusesWrites) {
  ASSERT_TRUE(WriteText(PathOf("r"), "data"));
  File file(PathOf("r"), File::kFlagOpen | File::kFlagRead);
  ASSERT_TRUE(file.IsValid());
  EXPECT_EQ(file.WriteAtCurrentPos("x", 1), -1);
  EXPECT_EQ(file.Write(0, "x", 1), -1);
  EXPECT_FALSE(file.SetLength(0));
  EXPECT_EQ(ReadText(PathOf("r")), "data");
}

TEST_F(FileTest, SetLengthKeepsThePosition) {
  File file(PathOf("len"),
            File::kFlagCreate | File::kFlagRead | File::kFlagWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(file.WriteAtCurrentPos("0123456789", 10), 10);
  EXPECT_EQ(file.Seek(File::kFromBegin, 8), 8);
  EXPECT_TRUE(file.SetLength(4));
  EXPECT_EQ(file.GetLength(), 4);
  // Shrinking to 4 leaves the position at 8, now beyond the end.
  EXPECT_EQ(file.Seek(File::kFromCurrent, 0), 8);
  EXPECT_TRUE(file.SetLength(20));
  EXPECT_EQ(file.GetLength(), 20);
  EXPECT_FALSE(file.SetLength(-1));
  char buffer[4];
  // The first four bytes survive both the cut to 4 and the growth to 20.
  EXPECT_EQ(file.Read(0, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
}

TEST_F(FileTest, GetInfo) {
  // The five seconds on either side allow for file times that are coarser than the clock or
  // slightly apart from it.
  const absl::Time before = absl::Now() - absl::Seconds(5);
  File file(PathOf("info"), File::kFlagCreate | File::kFlagWrite);
  ASSERT_TRUE(file.IsValid());
  ASSERT_EQ(file.WriteAtCurrentPos("12345", 5), 5);
  File::Info info;
  // Set to the wrong value beforehand, so that GetInfo has to write the field and not merely leave
  // it.
  info.is_symbolic_link = true;
  ASSERT_TRUE(file.GetInfo(&info));
  EXPECT_EQ(info.size, 5);
  EXPECT_FALSE(info.is_directory);
  EXPECT_FALSE(info.is_symbolic_link);
  EXPECT_GE(info.last_modified, before);
  EXPECT_LE(info.last_modified, absl::Now() + absl::Seconds(5));
  EXPECT_GE(info.creation_time, before);

  // Windows opens a directory as a file only with backup semantics, so the flag keeps this test
  // portable.
  File dir(temp_dir_.GetPath(),
           File::kFlagOpen | File::kFlagRead | File::kFlagBackupSemantics);
  ASSERT_TRUE(dir.IsValid());
  ASSERT_TRUE(dir.GetInfo(&info));
  EXPECT_TRUE(info.is_directory);

  File closed;
  // A marker value: a failed GetInfo must leave the caller's structure as it was.
  info.size = 77;
  EXPECT_FALSE(closed.GetInfo(&info));
  EXPECT_EQ(info.size, 77);
}

TEST_F(FileTest, InitializeReplacesTheHeldFile) {
  ASSERT_TRUE(WriteText(PathOf("one"), "1"));
  ASSERT_TRUE(WriteText(PathOf("two"), "22"));
  File file(PathOf("one"), File::kFlagOpen | File::kFlagRead);
  ASSERT_TRUE(file.IsValid());
  file.Initialize(PathOf("two"), File::kFlagOpen | File::kFlagRead);
  ASSERT_TRUE(file.IsValid());
  // The two files differ in length, so 2 shows that the second one is now held.
  EXPECT_EQ(file.GetLength(), 2);
  file.Initialize(PathOf("missing"), File::kFlagOpen | File::kFlagRead);
  // A failed Initialize does not fall back to the file held before; that one is closed too.
  EXPECT_FALSE(file.IsValid());
  EXPECT_EQ(file.error_details(), File::kFileErrorNotFound);
}

// Passes one open file along by move construction, move assignment, raw handle and scoped handle,
// checking at each step which object holds it.
TEST_F(FileTest, MoveAndTake) {
  // An adopted handle is taken as one for plain IO, so this one is.
  File file(PathOf("m"), File::kFlagCreate | File::kFlagWrite);
  ASSERT_TRUE(file.IsValid());
  EXPECT_FALSE(file.async());
  File async_file(PathOf("a"),
                  File::kFlagCreate | File::kFlagWrite | File::kFlagAsync);
  ASSERT_TRUE(async_file.IsValid());
  EXPECT_TRUE(async_file.async());
  File async_moved(std::move(async_file));
  EXPECT_TRUE(async_moved.async());
  File moved(std::move(file));
  EXPECT_FALSE(file.IsValid());  // NOLINT(bugprone-use-after-move)
  ASSERT_TRUE(moved.IsValid());
  // The created state travels with the file, as the async state did above.
  EXPECT_TRUE(moved.created());

  File assigned;
  assigned = std::move(moved);
  ASSERT_TRUE(assigned.IsValid());

  // Taking the handle ends this object's ownership, so its destructor no longer closes the file
  // and the next owner can use it.
  const PlatformFile handle = assigned.TakePlatformFile();
  EXPECT_FALSE(assigned.IsValid());
  File adopted(handle);
  ASSERT_TRUE(adopted.IsValid());
  EXPECT_EQ(adopted.error_details(), File::kFileOk);
  // An adopted handle carries no history: created is false although this very file was created
  // above.
  EXPECT_FALSE(adopted.created());
  EXPECT_FALSE(adopted.async());
  EXPECT_EQ(adopted.WriteAtCurrentPos("ok", 2), 2);

  File from_scoped(win::ScopedHandle(adopted.TakePlatformFile()));
  ASSERT_TRUE(from_scoped.IsValid());
  // The two bytes written through the previous owner show that it is still the same file.
  EXPECT_EQ(from_scoped.GetLength(), 2);
  EXPECT_FALSE(File(kInvalidPlatformFile).IsValid());
}

TEST_F(FileTest, DeleteOnClose) {
  const FilePath path = PathOf("gone");
  {
    File file(path,
              File::kFlagCreate | File::kFlagWrite | File::kFlagDeleteOnClose);
    ASSERT_TRUE(file.IsValid());
    // While the file is open its name remains; removal comes with the close at the end of the
    // block.
    EXPECT_TRUE(PathExists(path));
  }
  EXPECT_FALSE(PathExists(path));

  // A file that has taken the name since is not the one opened: it stays.
  // (Windows lets an open file be renamed only when it shares deletion.)
  {
    File file(path, File::kFlagCreate | File::kFlagWrite |
                        File::kFlagDeleteOnClose | File::kFlagShareDelete);
    ASSERT_TRUE(file.IsValid());
    // The open file keeps its identity under the new name, and the next line puts a different file
    // at the old one. On closing, the remembered path therefore no longer leads to the opened
    // file.
    ASSERT_TRUE(Move(path, PathOf("renamed")));
    ASSERT_TRUE(WriteText(path, "someone else"));
  }
  EXPECT_EQ(ReadText(path), "someone else");
}

}  // namespace
}  // namespace lumo
