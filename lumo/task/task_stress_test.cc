// Many producers flooding one IO thread: every task runs exactly once and the
// tasks of each producer run in the order it posted them.

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/task/event.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/task/task_queue.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/thread_task_manager_impl.h"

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

// Producers keep posting while the thread stops, and every closure dies on
// the thread that owns the queue, unless its own post failed: then it dies
// in that post, on the posting thread. No post ever destroys another
// thread's tasks, and a post that reported success never has its task
// destroyed off the owner's thread.
TEST_P(TaskStressTest, OnlyTheOwnerDestroysQueuedTasks) {
  constexpr int kProducers = 4;
  constexpr int kRounds = 40;
  const EventPumpType type = GetParam();
  std::atomic<int> foreign_destroyed{0};
  std::atomic<int> succeeded_but_destroyed_here{0};
  std::atomic<int> failed_posts{0};
  thread_local int destroyed_here = 0;
  for (int round = 0; round < kRounds; ++round) {
    RunLoopThread thread("lumo-stress-owner", type);
    ASSERT_TRUE(thread.Start());
    const unsigned int owner = thread.GetThreadId();
    auto runner = thread.GetTaskRunner();
    struct Probe {
      Probe(unsigned int owner, std::atomic<int>* foreign)
          : owner(owner),
            poster(PlatformThread::GetCurrentId()),
            foreign(foreign) {}
      Probe(Probe&& other)
          : owner(other.owner), poster(other.poster), foreign(other.foreign) {
        other.foreign = nullptr;
      }
      ~Probe() {
        if (foreign == nullptr) return;
        const unsigned int here = PlatformThread::GetCurrentId();
        if (here == owner) return;
        if (here == poster) {
          ++destroyed_here;
        } else {
          ++*foreign;
        }
      }
      unsigned int owner, poster;
      std::atomic<int>* foreign;
    };
    std::atomic<bool> stop_posting{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        while (!stop_posting) {
          const int before = destroyed_here;
          const bool posted = runner->PostTask(
              FROM_HERE, [probe = Probe(owner, &foreign_destroyed)] {});
          if (!posted) {
            ++failed_posts;
          } else if (destroyed_here != before) {
            ++succeeded_but_destroyed_here;
          }
        }
      });
    }
    PlatformThread::Sleep(absl::Milliseconds(2));
    thread.Stop();
    PlatformThread::Sleep(absl::Milliseconds(1));
    stop_posting = true;
    for (auto& t : producers) t.join();
  }
  EXPECT_GT(failed_posts.load(), 0);
  EXPECT_EQ(foreign_destroyed.load(), 0);
  EXPECT_EQ(succeeded_but_destroyed_here.load(), 0);
}

// A queue whose owner thread closes and destroys it while posts under test
// are held up inside their posts, through runner(), which the test holds.
class TaskQueueCloseTest : public ::testing::Test {
 protected:
  using PushStage = internal::IncomingTaskQueue::PushStage;

  TaskQueueCloseTest()
      : manager_(internal::ThreadTaskManagerImpl::CreateUnbound()) {
    manager_->Init();
    runner_ = manager_->task_queue()->CreateTaskRunner();
    raw_runner_ = static_cast<internal::TaskQueue::TaskRunner*>(runner_.get());
  }

  // Starts the owner: it binds, waits until `posts` posts are inside
  // HoldUntilQueueGone(), then destroys the manager with the queue.
  void StartOwner(int posts) {
    posts_ = posts;
    owner_ = std::thread([this] {
      manager_->BindToCurrentThreadWithEventPump(
          EventPump::Create(EventPumpType::kDefault));
      all_in_post_.Wait();
      manager_.reset();
      queue_gone_.Signal();
    });
  }
  // Called by a post's stall: returns once the queue is gone.
  void HoldUntilQueueGone() {
    if (++in_post_ == posts_) all_in_post_.Signal();
    queue_gone_.Wait();
  }
  void JoinOwner() { owner_.join(); }

  std::shared_ptr<SingleThreadTaskRunner>& runner() { return runner_; }
  internal::TaskQueue::TaskRunner* raw_runner() { return raw_runner_; }

 private:
  std::shared_ptr<internal::ThreadTaskManagerImpl> manager_;
  std::shared_ptr<SingleThreadTaskRunner> runner_;
  internal::TaskQueue::TaskRunner* raw_runner_;
  int posts_ = 0;
  std::atomic<int> in_post_{0};
  Event all_in_post_, queue_gone_{Event::ResetPolicy::kManual};
  std::thread owner_;
};

// Records the thread that destroys it.
struct RecordDestroyingThread {
  explicit RecordDestroyingThread(std::atomic<unsigned int>* where)
      : where(where) {}
  RecordDestroyingThread(RecordDestroyingThread&& other) : where(other.where) {
    other.where = nullptr;
  }
  ~RecordDestroyingThread() {
    if (where) *where = PlatformThread::GetCurrentId();
  }
  std::atomic<unsigned int>* where;
};

// Two posts that passed the closed check before the queue closed and take
// their place in the list only after its owner has gone: each fails and
// destroys its own task on its own thread, and neither touches the other's
// task (the first one is held up between taking its place and linking, so
// the second one finds it in the list).
TEST_F(TaskQueueCloseTest, LatePostsDestroyOnlyTheirOwnTask) {
  StartOwner(2);
  struct Poster {
    bool posted = true;
    unsigned int id = 0;
    std::atomic<unsigned int> destroyed_on{0};
  } posters[2];
  std::vector<std::thread> threads;
  for (int p = 0; p < 2; ++p) {
    threads.emplace_back([&, p] {
      posters[p].id = PlatformThread::GetCurrentId();
      posters[p].posted = raw_runner()->PostStalledForTesting(
          FROM_HERE,
          [probe = RecordDestroyingThread(&posters[p].destroyed_on)] {},
          [&, p](PushStage stage) {
            if (stage == PushStage::kBeforeExchange) {
              HoldUntilQueueGone();
              // The second poster follows the first into the list.
              if (p == 1) PlatformThread::Sleep(absl::Milliseconds(5));
            } else if (p == 0) {
              PlatformThread::Sleep(absl::Milliseconds(30));
            }
          });
    });
  }
  for (auto& t : threads) t.join();
  JoinOwner();
  for (const Poster& poster : posters) {
    EXPECT_FALSE(poster.posted);
    EXPECT_EQ(poster.destroyed_on.load(), poster.id);
  }
}

// A post that races the queue's closing with a closure holding the last
// reference to the runner it is posted through: the post fails and destroys
// the closure, and with it the runner, on the posting thread, without
// touching the runner or its queue afterwards.
TEST_F(TaskQueueCloseTest, LatePostMayHoldTheLastReferenceToItsRunner) {
  StartOwner(1);
  std::atomic<unsigned int> destroyed_on{0};
  internal::TaskQueue::TaskRunner* raw = raw_runner();
  const bool posted = raw->PostStalledForTesting(
      FROM_HERE,
      [keep = std::move(runner()),
       probe = RecordDestroyingThread(&destroyed_on)] {},
      [&](PushStage stage) {
        if (stage == PushStage::kBeforeExchange) HoldUntilQueueGone();
      });
  JoinOwner();
  EXPECT_FALSE(posted);
  EXPECT_EQ(destroyed_on.load(), PlatformThread::GetCurrentId());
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
                         testing::PumpTypeName);

}  // namespace
}  // namespace lumo
