#include "lumo/base/system_util.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

// What holds on every platform; system_util_posix_test.cc and
// system_util_win_test.cc check each against the system's own calls.

namespace lumo {
namespace {

TEST(GetCurrentIdTest, DiffersBetweenLiveThreads) {
  constexpr int kThreads = 8;
  std::vector<unsigned int> ids(kThreads);
  std::vector<std::thread> threads;
  // All threads stay alive until every id is taken, so none can be reused.
  std::atomic<int> started{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &ids, &started] {
      ids[i] = GetCurrentId();
      ++started;
      while (started < kThreads) std::this_thread::yield();
    });
  }
  for (std::thread& t : threads) t.join();
  std::set<unsigned int> distinct(ids.begin(), ids.end());
  // The main thread is alive as well, so its id must differ from the eight collected, giving nine
  // in total.
  distinct.insert(GetCurrentId());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(distinct.count(0u), 0u);
}

TEST(TickCountTest, AdvancesWithTime) {
  unsigned long long start = TickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Narrowing to 32 bits keeps the difference right across a wrap; the bound leaves 5 ms of slack
  // under the 50 ms sleep.
  uint32_t elapsed = static_cast<uint32_t>(TickCount() - start);
  EXPECT_GE(elapsed, 45u);
}

TEST(SystemErrorCodeToStringTest, SafeFromManyThreads) {
  // Each thread must see the texts one thread alone sees.
  const std::string text2 = SystemErrorCodeToString(2);
  const std::string text13 = SystemErrorCodeToString(13);
  ASSERT_NE(text2, text13);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong, &text2, &text13] {
      for (int i = 0; i < 500; ++i) {
        bool even = (i + t) % 2 == 0;
        std::string text = SystemErrorCodeToString(even ? 2 : 13);
        if (text != (even ? text2 : text13)) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace lumo
