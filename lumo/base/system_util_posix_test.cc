// POSIX only (fork, gettid, errno, strerror); system_util_win_test.cc
// checks the same functions against the Windows calls.

#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lumo/base/system_util.h"

namespace lumo {
namespace {

TEST(GetCurrentIdTest, IsTheKernelThreadIdAndNeverZero) {
  unsigned int id = GetCurrentId();
  EXPECT_NE(id, 0u);
  // Asks the kernel directly, bypassing the cache; the second call below is then answered from
  // that cache.
  EXPECT_EQ(id, static_cast<unsigned int>(syscall(SYS_gettid)));
  EXPECT_EQ(id, GetCurrentId());
}

TEST(GetCurrentIdTest, ForkChildSeesItsOwnId) {
  // Fills this thread's cache before the fork, so the child starts with a stale id to forget.
  unsigned int parent_id = GetCurrentId();
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    unsigned int id = GetCurrentId();
    // _exit ends the child at once, without running the remaining tests or exit handlers; its
    // verdict travels in the exit status.
    _exit(id == static_cast<unsigned int>(syscall(SYS_gettid)) &&
                  id != parent_id
              ? 0
              : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The fork handler runs in the child only, so the parent keeps its id.
  EXPECT_EQ(GetCurrentId(), parent_id);
}

uint32_t UptimeMs() {
  timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  // 5 s and 250000000 ns give 5250; the cast then wraps as TickCount() does.
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 +
                               ts.tv_nsec / 1000000);
}

// For example, before 0xFFFFFFFE, ticks 3 and after 4 compare as 5 <= 6, although ticks is below
// before.
TEST(TickCountTest, IsAWrappingMillisecondUptime) {
  uint32_t before = UptimeMs();
  unsigned long long ticks = TickCount();
  uint32_t after = UptimeMs();
  EXPECT_LE(ticks, 0xFFFFFFFFull);
  // Compared modulo 2^32 so that a wrap between the reads does no harm.
  EXPECT_LE(static_cast<uint32_t>(ticks - before),
            static_cast<uint32_t>(after - before));
}

TEST(GetLastSystemErrorCodeTest, ReadsTheThreadsLastError) {
  int fd = open("/nonexistent-lumo-dir/file", O_RDONLY);
  ASSERT_EQ(fd, -1);
  EXPECT_EQ(GetLastSystemErrorCode(), static_cast<unsigned long>(ENOENT));
  errno = EACCES;
  EXPECT_EQ(GetLastSystemErrorCode(), static_cast<unsigned long>(EACCES));
  // Each thread has its own value.
  unsigned long other = 0;
  std::thread([&] {
    errno = EPIPE;
    other = GetLastSystemErrorCode();
  }).join();
  EXPECT_EQ(other, static_cast<unsigned long>(EPIPE));
  // The other thread's EPIPE left this thread's value alone.
  EXPECT_EQ(GetLastSystemErrorCode(), static_cast<unsigned long>(EACCES));
}

// The texts and numbers are those of Linux with glibc. 100000 is looked up and rejected, while
// values above INT_MAX are not looked up at all and report the preset EINVAL, 22 or 0x16.
TEST(SystemErrorCodeToStringTest, Texts) {
  struct Case {
    unsigned long code;
    std::string want;
  } cases[] = {
      {2, "No such file or directory (0x2)"},
      {13, "Permission denied (0xD)"},
      {110, "Connection timed out (0x6E)"},
      {0, "Success (0x0)"},
      // No message: the lookup's own error (EINVAL) comes first.
      {100000, "Error (0x16) while retrieving error. (0x186A0)"},
      {0x80000000ul, "Error (0x16) while retrieving error. (0x80000000)"},
      {0xFFFFFFFFFFFFFFFFul,
       "Error (0x16) while retrieving error. (0xFFFFFFFFFFFFFFFF)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemErrorCodeToString(c.code), c.want) << c.code;
  }
}

TEST(IsWindowsXPTest, FalseHere) { EXPECT_FALSE(win::IsWindowsXP()); }

}  // namespace
}  // namespace lumo
