// Many producers flooding one IO thread: every task runs exactly once and the
// tasks of each producer run in the order it posted them.

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/task/event.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/run_loop_thread.h"

namespace lumo {
namespace {

class TaskStressTest : public ::testing::TestWithParam<EventPumpType> {};

TEST_P(TaskStressTest, EightProducersIntoOneThread) {
  constexpr int kProducers = 8;
  constexpr int kPostsPerProducer = 100000;
  RunLoopThread io("lumo-stress-io", GetParam());
  ASSERT_TRUE(io.Start());
  auto runner = io.GetTaskRunner();

  // Touched only on the IO thread, inside tasks.
  std::vector<int> next_expected(kProducers, 0);
  std::vector<std::vector<unsigned char>> runs(
      kProducers, std::vector<unsigned char>(kPostsPerProducer, 0));
  int out_of_order = 0;
  int total = 0;
  Event all_ran;

  std::atomic<int> failed_posts{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPostsPerProducer; ++i) {
        bool posted = runner->PostTask(FROM_HERE, [&, p, i] {
          if (runs[p][i] < 255) ++runs[p][i];
          if (next_expected[p] != i) ++out_of_order;
          next_expected[p] = i + 1;
          if (++total == kProducers * kPostsPerProducer) all_ran.Signal();
        });
        if (!posted) ++failed_posts;
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(all_ran.WaitWithTimeout(absl::Minutes(4)));
  io.Stop();

  EXPECT_EQ(failed_posts, 0);
  EXPECT_EQ(total, kProducers * kPostsPerProducer);
  EXPECT_EQ(out_of_order, 0);
  int not_once = 0;
  for (const auto& producer_runs : runs) {
    for (unsigned char count : producer_runs) not_once += count != 1;
  }
  EXPECT_EQ(not_once, 0);
}

// Producers keep posting while the thread stops: every closure either runs
// or is destroyed exactly once, and nothing is touched after the thread's
// manager is gone (ASan and TSan watch this).
TEST_P(TaskStressTest, StopWhileOtherThreadsPost) {
  const EventPumpType type = GetParam();
  for (int producer_count : {4, 8}) {
    for (int round = 0; round < 3; ++round) {
      RunLoopThread thread("lumo-stress-stop", type);
      ASSERT_TRUE(thread.Start());
      auto runner = thread.GetTaskRunner();
      std::atomic<int> posted{0};
      std::atomic<int> ran{0};
      std::atomic<int> destroyed{0};
      std::atomic<bool> stop_posting{false};
      struct Counted {
        explicit Counted(std::atomic<int>* destroyed) : destroyed(destroyed) {}
        Counted(Counted&& other) : destroyed(other.destroyed) {
          other.destroyed = nullptr;
        }
        ~Counted() {
          if (destroyed) ++*destroyed;
        }
        std::atomic<int>* destroyed;
      };
      std::vector<std::thread> producers;
      for (int p = 0; p < producer_count; ++p) {
        producers.emplace_back([&, p] {
          for (int i = 0; !stop_posting; ++i) {
            ++posted;
            absl::Duration delay =
                i % 7 == 0 ? absl::Milliseconds(p) : absl::ZeroDuration();
            runner->PostDelayedTask(
                FROM_HERE, [&ran, counted = Counted(&destroyed)] { ++ran; },
                delay);
          }
        });
      }
      PlatformThread::Sleep(absl::Milliseconds(20));
      thread.Stop();
      stop_posting = true;
      for (auto& t : producers) t.join();
      runner.reset();
      EXPECT_EQ(destroyed.load(), posted.load());
      EXPECT_LE(ran.load(), posted.load());
    }
  }
}

// Producers post in bursts with pauses, so the thread keeps going to sleep
// and being woken: no wake-up is lost (the test would hang) and every task
// runs once, in each producer's order.
TEST_P(TaskStressTest, PostsRaceTheThreadGoingToSleep) {
  constexpr int kProducers = 8;
  constexpr int kBursts = 200;
  constexpr int kPostsPerBurst = 20;
  RunLoopThread thread("lumo-stress-sleep", GetParam());
  ASSERT_TRUE(thread.Start());
  auto runner = thread.GetTaskRunner();
  std::vector<int> next_expected(kProducers, 0);  // on the thread only
  int out_of_order = 0;
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      int i = 0;
      for (int burst = 0; burst < kBursts; ++burst) {
        for (int k = 0; k < kPostsPerBurst; ++k, ++i) {
          runner->PostTask(FROM_HERE, [&, p, i] {
            if (next_expected[p] != i) ++out_of_order;
            next_expected[p] = i + 1;
            ++ran;
          });
        }
        if (burst % 4 == p % 4) PlatformThread::Sleep(absl::Microseconds(50));
      }
    });
  }
  for (auto& t : producers) t.join();
  Event all_ran;
  runner->PostTask(FROM_HERE, [&] { all_ran.Signal(); });
  ASSERT_TRUE(all_ran.WaitWithTimeout(absl::Minutes(2)));
  thread.Stop();
  EXPECT_EQ(ran, kProducers * kBursts * kPostsPerBurst);
  EXPECT_EQ(out_of_order, 0);
}

INSTANTIATE_TEST_SUITE_P(AllPumps, TaskStressTest,
                         ::testing::Values(EventPumpType::kDefault,
                                           EventPumpType::kIO),
                         [](const auto& info) {
                           return info.param == EventPumpType::kIO
                                      ? std::string("IO")
                                      : std::string("Default");
                         });

}  // namespace
}  // namespace lumo
