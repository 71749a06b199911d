#include "lumo/task/platform_thread.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/base/system_util.h"
#include "lumo/task/thread_local_storage.h"

namespace lumo {
namespace {

struct ThreadProbe {
  unsigned int id = 0;
  std::string name;
  bool name_was_null = false;
  std::string name_to_set;
};

void ProbeThread(void* arg) {
  auto* probe = static_cast<ThreadProbe*>(arg);
  probe->id = PlatformThread::GetCurrentId();
  probe->name_was_null = PlatformThread::GetCurrentName() == nullptr;
  if (!probe->name_to_set.empty()) {
    PlatformThread::SetCurrentName(probe->name_to_set);
    const char* name = PlatformThread::GetCurrentName();
    probe->name = name ? name : "";
  }
}

TEST(PlatformThreadTest, CreateRunsFunctionAndJoinWaits) {
  for (unsigned int stack_size : {0u, 64u * 1024u, 100u}) {
    ThreadProbe probe;
    PlatformThread::Handle handle;
    ASSERT_TRUE(PlatformThread::Create(ThreadPriority::kNormal, stack_size,
                                       &ProbeThread, &probe, handle));
    EXPECT_FALSE(handle.is_null());
    PlatformThread::Join(handle);
    EXPECT_NE(probe.id, 0u) << "stack size " << stack_size;
    EXPECT_NE(probe.id, PlatformThread::GetCurrentId());
    EXPECT_TRUE(probe.name_was_null);
  }
}

TEST(PlatformThreadTest, DetachedThreadRunsOn) {
  static std::atomic<bool> ran{false};
  PlatformThread::Handle handle;
  ASSERT_TRUE(PlatformThread::Create(
      ThreadPriority::kNormal, 0, [](void*) { ran = true; }, nullptr, handle));
  PlatformThread::Detach(handle);
  for (int i = 0; i < 5000 && !ran; ++i) {
    PlatformThread::Sleep(absl::Milliseconds(1));
  }
  EXPECT_TRUE(ran);
}

TEST(PlatformThreadTest, CurrentIdMatchesBaseAndIsStable) {
  // The unqualified call resolves to lumo::GetCurrentId(), so this compares two functions; the
  // next line compares one with itself.
  EXPECT_EQ(PlatformThread::GetCurrentId(), GetCurrentId());
  EXPECT_EQ(PlatformThread::GetCurrentId(), PlatformThread::GetCurrentId());
  unsigned int other = 0;
  std::thread([&] { other = PlatformThread::GetCurrentId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, PlatformThread::GetCurrentId());
}

TEST(PlatformThreadTest, NamesAreKeptWhole) {
  // What the OS keeps of each is checked in platform_thread_posix_test.cc
  // and platform_thread_win_test.cc.
  for (const std::string name :
       {"io", "a-much-longer-thread-name", "abcdefghijklmn\xc3\xa9z"}) {
    ThreadProbe probe;
    probe.name_to_set = name;
    PlatformThread::Handle handle;
    ASSERT_TRUE(PlatformThread::Create(ThreadPriority::kNormal, 0, &ProbeThread,
                                       &probe, handle));
    PlatformThread::Join(handle);
    EXPECT_EQ(probe.name, name);
  }
}

TEST(PlatformThreadTest, NameOfForeignThreadAndEmptyName) {
  std::thread([] {
    EXPECT_EQ(PlatformThread::GetCurrentName(), nullptr);
    PlatformThread::SetCurrentName("worker");
    EXPECT_STREQ(PlatformThread::GetCurrentName(), "worker");
    PlatformThread::SetCurrentName("renamed");
    EXPECT_STREQ(PlatformThread::GetCurrentName(), "renamed");
    PlatformThread::SetCurrentName("");
    EXPECT_EQ(PlatformThread::GetCurrentName(), nullptr);
  }).join();
  EXPECT_EQ(PlatformThread::GetCurrentThreadPriority(),
            ThreadPriority::kNormal);
}

TEST(PlatformThreadLocalTest, FreshKeyIsNullAndValuesArePerThread) {
  unsigned long key = 0;
  ASSERT_TRUE(PlatformThreadLocal::AllocateTLS(&key));
  EXPECT_EQ(PlatformThreadLocal::GetTLSValue(key), nullptr);
  int mine = 0;
  PlatformThreadLocal::SetTLSValue(key, &mine);
  // Starts non-null, so the null found later can only have come from the other thread's read.
  void* seen_elsewhere = &mine;
  std::thread([&] {
    seen_elsewhere = PlatformThreadLocal::GetTLSValue(key);
  }).join();
  EXPECT_EQ(seen_elsewhere, nullptr);
  EXPECT_EQ(PlatformThreadLocal::GetTLSValue(key), &mine);
  PlatformThreadLocal::SetTLSValue(key, nullptr);
  PlatformThreadLocal::FreeTLS(key);
}

TEST(ThreadLocalStorageTest, SlotAndBooleanArePerThread) {
  ThreadLocalStorage::Slot slot;
  ThreadLocalBoolean flag;
  EXPECT_EQ(slot.Get(), nullptr);
  EXPECT_FALSE(flag.Get());
  int value = 7;
  slot.Set(&value);
  flag.Set(true);
  EXPECT_EQ(slot.Get(), &value);
  EXPECT_TRUE(flag.Get());
  // Both results start as the opposite of what is expected, so a read that never happened would
  // fail the checks.
  bool other_flag = true;
  void* other_slot = &value;
  std::thread([&] {
    other_flag = flag.Get();
    other_slot = slot.Get();
    flag.Set(true);
  }).join();
  EXPECT_FALSE(other_flag);
  EXPECT_EQ(other_slot, nullptr);
  flag.Set(false);
  EXPECT_FALSE(flag.Get());
  slot.Set(nullptr);
}

// The OS has a fixed number of indices (1024 pthread keys, 1088 TLS
// indices): once they are gone, allocation says so and leaves the key alone.
TEST(PlatformThreadLocalTest, AllocationFailsWhenIndicesRunOut) {
  std::vector<unsigned long> keys;
  bool refused = false;
  for (int i = 0; i < 100000; ++i) {
    unsigned long key = 0xC0FFEE;
    if (!PlatformThreadLocal::AllocateTLS(&key)) {
      EXPECT_EQ(key, 0xC0FFEEul);
      refused = true;
      break;
    }
    keys.push_back(key);
  }
  for (unsigned long key : keys) PlatformThreadLocal::FreeTLS(key);
  EXPECT_TRUE(refused);
  EXPECT_GT(keys.size(), 0u);
  // Freed indices are handed out again.
  unsigned long key = 0;
  ASSERT_TRUE(PlatformThreadLocal::AllocateTLS(&key));
  EXPECT_EQ(PlatformThreadLocal::GetTLSValue(key), nullptr);
  PlatformThreadLocal::FreeTLS(key);
}

}  // namespace
}  // namespace lumo
