// GrowableIOBuffer under real memory exhaustion: the address space of a forked
// child is capped so that realloc fails for real.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "lumo/net/io_buffer.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define LUMO_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMO_SANITIZER_RESERVES_ADDRESS_SPACE 1
#endif

namespace lumo {
namespace {

#if !defined(LUMO_SANITIZER_RESERVES_ADDRESS_SPACE)

// The current size of this process's address space, in bytes.
size_t VirtualMemorySize() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      return std::strtoull(line.c_str() + 7, nullptr, 10) * 1024;
    }
  }
  return 0;
}

// Runs in the forked child: returns the exit status the parent checks.
int GrowPastTheAddressSpaceLimit() {
  GrowableIOBuffer buf;
  if (!buf.SetCapacity(100)) return 2;
  for (int i = 0; i < 100; ++i) buf.StartOfBuffer()[i] = static_cast<char>(i);
  buf.set_offset(60);
  char* block = buf.StartOfBuffer();

  const size_t vm = VirtualMemorySize();
  if (vm == 0) return 3;
  const rlimit limit = {vm + (64u << 20), vm + (64u << 20)};
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 4;

  // 1.5 GiB cannot fit under a cap 64 MiB above the current size.
  if (buf.SetCapacity(1536 << 20)) return 5;
  // Failure leaves everything as it was, and the old block is still ours.
  if (buf.capacity() != 100 || buf.offset() != 60) return 6;
  if (buf.StartOfBuffer() != block || buf.data() != block + 60) return 7;
  for (int i = 0; i < 100; ++i) {
    if (block[i] != static_cast<char>(i)) return 8;
  }
  block[99] = 1;
  // The buffer still works: it can shrink and grow within the cap.
  if (!buf.SetCapacity(4096)) return 9;
  if (buf.StartOfBuffer()[42] != 42 || buf.offset() != 60) return 10;
  std::memset(buf.data(), 0, buf.RemainingCapacity());
  return 0;
}

#endif  // !LUMO_SANITIZER_RESERVES_ADDRESS_SPACE

TEST(GrowableIOBufferPosixTest, FailedGrowthLeavesTheBufferValid) {
#if defined(LUMO_SANITIZER_RESERVES_ADDRESS_SPACE)
  GTEST_SKIP() << "sanitizer runtimes reserve more address space than any cap";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(GrowPastTheAddressSpaceLimit()),
              ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
}  // namespace lumo
