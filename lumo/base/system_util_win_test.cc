// The Windows meanings: GetCurrentThreadId, GetTickCount, GetLastError and
// FormatMessageA texts, GetVersionExW.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "lumo/base/internal/windows_include.h"
#include "lumo/base/system_util.h"

namespace lumo {
namespace {

TEST(GetCurrentIdTest, IsTheWindowsThreadIdAndNeverZero) {
  unsigned int id = GetCurrentId();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(id, static_cast<unsigned int>(GetCurrentThreadId()));
  unsigned int other = 0;
  DWORD other_system = 0;
  std::thread([&] {
    other = GetCurrentId();
    other_system = GetCurrentThreadId();
  }).join();
  EXPECT_EQ(other, static_cast<unsigned int>(other_system));
}

TEST(TickCountTest, IsGetTickCountWidened) {
  DWORD before = GetTickCount();
  unsigned long long ticks = TickCount();
  DWORD after = GetTickCount();
  EXPECT_LE(ticks, 0xFFFFFFFFull);
  // Compared modulo 2^32 so that a wrap between the reads does no harm.
  EXPECT_LE(static_cast<uint32_t>(ticks - before),
            static_cast<uint32_t>(after - before));
}

TEST(GetLastSystemErrorCodeTest, ReadsTheThreadsLastError) {
  // Read at once: the test framework's own calls may change the value.
  DWORD attributes = GetFileAttributesA("C:\\nonexistent-lumo-file");
  unsigned long code = GetLastSystemErrorCode();
  EXPECT_EQ(attributes, INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(code, static_cast<unsigned long>(ERROR_FILE_NOT_FOUND));
  SetLastError(ERROR_ACCESS_DENIED);
  code = GetLastSystemErrorCode();
  EXPECT_EQ(code, static_cast<unsigned long>(ERROR_ACCESS_DENIED));
  // Each thread has its own value: both set theirs, then both read.
  // (Starting and joining a thread may change the caller's value, so the
  // two threads compare.)
  std::atomic<int> set{0};
  unsigned long seen[2] = {0, 0};
  const DWORD values[2] = {ERROR_BROKEN_PIPE, ERROR_INVALID_DATA};
  auto run = [&](int i) {
    SetLastError(values[i]);
    ++set;
    while (set < 2) std::this_thread::yield();
    seen[i] = GetLastSystemErrorCode();
  };
  std::thread first(run, 0);
  std::thread second(run, 1);
  first.join();
  second.join();
  EXPECT_EQ(seen[0], static_cast<unsigned long>(ERROR_BROKEN_PIPE));
  EXPECT_EQ(seen[1], static_cast<unsigned long>(ERROR_INVALID_DATA));
}

// The system's text for a code, as FormatMessageA gives it.
std::string SystemText(DWORD code) {
  char buffer[256];
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, buffer, sizeof(buffer), nullptr);
  return std::string(buffer, length);
}

TEST(SystemErrorCodeToStringTest, SystemTextThenTheCode) {
  struct Case {
    unsigned long code;
    const char* suffix;
  } cases[] = {
      {ERROR_FILE_NOT_FOUND, " (0x2)"},
      {ERROR_ACCESS_DENIED, " (0x5)"},
      {ERROR_INVALID_DATA, " (0xD)"},
      {ERROR_BROKEN_PIPE, " (0x6D)"},
  };
  for (const Case& c : cases) {
    const std::string text = SystemText(c.code);
    // System messages end in CR LF, which stays before the parenthesis.
    ASSERT_GT(text.size(), 2u) << c.code;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << c.code;
    EXPECT_EQ(SystemErrorCodeToString(c.code), text + c.suffix) << c.code;
  }
}

TEST(SystemErrorCodeToStringTest, UnknownCodeGivesTheLookupsError) {
  // The failed lookup's own error first (ERROR_MR_MID_NOT_FOUND, 317), then
  // the code asked about, both in upper-case hexadecimal.
  struct Case {
    unsigned long code;
    std::string want;
  } cases[] = {
      {0x2000BEEF, "Error (0x13D) while retrieving error. (0x2000BEEF)"},
      {0xFFFFFFFF, "Error (0x13D) while retrieving error. (0xFFFFFFFF)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SystemErrorCodeToString(c.code), c.want) << c.code;
  }
}

TEST(IsWindowsXPTest, FollowsGetVersionExW) {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExW(&info));
  EXPECT_EQ(win::IsWindowsXP(),
            info.dwMajorVersion == 5 && info.dwMinorVersion >= 1);
  // Nothing this library runs its tests on is that old.
  EXPECT_FALSE(win::IsWindowsXP());
}

}  // namespace
}  // namespace lumo
