// Linux only (/proc/self/task/<tid>/comm); platform_thread_win_test.cc
// reads the names back through GetThreadDescription.

#include <fstream>
#include <string>

#include "gtest/gtest.h"
#include "lumo/task/platform_thread.h"

namespace lumo {
namespace {

struct NameProbe {
  std::string name_to_set;
  std::string name;
  std::string kernel_name;
};

std::string ReadKernelName(unsigned int tid) {
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

void NameThread(void* arg) {
  auto* probe = static_cast<NameProbe*>(arg);
  PlatformThread::SetCurrentName(probe->name_to_set);
  const char* name = PlatformThread::GetCurrentName();
  probe->name = name ? name : "";
  probe->kernel_name = ReadKernelName(PlatformThread::GetCurrentId());
}

TEST(PlatformThreadTest, NamesAreKeptWholeAndCutForTheKernel) {
  struct Case {
    std::string name;
    std::string kernel;
  };
  const Case cases[] = {
      {"io", "io"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a-much-longer-thread-name", "a-much-longer-t"},
      // 14 ASCII bytes then a two-byte letter: the kernel copy must not end
      // in half a character.
      {"abcdefghijklmn\xc3\xa9z", "abcdefghijklmn"},
      {"\xe7\xbd\x91\xe7\xbb\x9c", "\xe7\xbd\x91\xe7\xbb\x9c"},
  };
  for (const Case& c : cases) {
    NameProbe probe;
    probe.name_to_set = c.name;
    PlatformThread::Handle handle;
    ASSERT_TRUE(PlatformThread::Create(ThreadPriority::kNormal, 0, &NameThread,
                                       &probe, handle));
    PlatformThread::Join(handle);
    EXPECT_EQ(probe.name, c.name);
    EXPECT_EQ(probe.kernel_name, c.kernel) << c.name;
  }
}

}  // namespace
}  // namespace lumo
