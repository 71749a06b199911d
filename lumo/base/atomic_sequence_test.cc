/*
 * Checks that the counter starts at its given value, steps by one, wraps from the largest int to
 * the smallest, and hands out no value twice when several threads share it.
 */
#include "lumo/base/atomic_sequence.h"

#include <climits>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(AtomicSequenceTest, CountsFromItsStart) {
  AtomicSequence from_zero;
  EXPECT_EQ(from_zero.GetNext(), 0);
  EXPECT_EQ(from_zero.GetNext(), 1);

  AtomicSequence from_five(5);
  EXPECT_EQ(from_five.GetNext(), 5);
  EXPECT_EQ(from_five.GetNext(), 6);
  EXPECT_EQ(from_five.GetNext(), 7);
}

TEST(AtomicSequenceTest, WrapsAfterTheLargestInt) {
  AtomicSequence sequence(INT_MAX);
  EXPECT_EQ(sequence.GetNext(), INT_MAX);
  EXPECT_EQ(sequence.GetNext(), INT_MIN);
  EXPECT_EQ(sequence.GetNext(), INT_MIN + 1);
}

TEST(AtomicSequenceTest, ThreadsGetDistinctValues) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 10000;
  AtomicSequence sequence(100);
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread appends only to its own vector, and the outer vector never resizes, so no lock
    // is needed. `t` is captured by value because the loop changes it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) got[t].push_back(sequence.GetNext());
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<int> all;
  for (const auto& values : got) all.insert(values.begin(), values.end());
  // 40000 distinct values with smallest 100 and largest 40099 leave no room for a gap.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), 100);
  EXPECT_EQ(*all.rbegin(), 100 + kThreads * kPerThread - 1);
  EXPECT_EQ(sequence.GetNext(), 100 + kThreads * kPerThread);
}

}  // namespace
}  // namespace lumo
