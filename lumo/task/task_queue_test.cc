/*
 * Exercises the task queue through real runners, threads and clocks. A ScopedTaskThread gives the
 * test's own thread a bound queue. Tests then either let a RunLoop, RunUntilIdle() or RunFor()
 * drain it, or take tasks out by hand to see which of its lists a task went to. Closures run on
 * the test's thread, so most results are plain locals captured by reference, which have to outlive
 * the loop that runs them. Values written by helper threads are read only after join(). Several
 * tests depend on real time passing, so their bounds leave room for the millisecond truncation of
 * the scheduling clock and for slow machines.
 */
#include "lumo/task/task_queue.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {
namespace {

using internal::PendingTask;
using internal::TaskQueue;
using internal::ThreadTaskManagerImpl;
using testing::ScopedTaskThread;

// Sets a flag when destroyed, to observe that a closure died.
struct DestructionFlag {
  explicit DestructionFlag(std::atomic<bool>* flag) : flag(flag) {}
  // A moved-from flag goes silent, so the moves that carry a closure into its task node don't
  // count as its death. Only the last holder reports.
  DestructionFlag(DestructionFlag&& other) : flag(other.flag) {
    other.flag = nullptr;
  }
  ~DestructionFlag() {
    if (flag) *flag = true;
  }
  std::atomic<bool>* flag;
};

// Takes the task by value, so the closure is gone when this returns. A failed ASSERT_TRUE leaves
// only this helper, and the calling test carries on.
void RunTask(std::optional<PendingTask> task) {
  ASSERT_TRUE(task.has_value());
  task->Run();
}

TEST(TaskClockTest, WholeMillisecondsOfWallClock) {
  // Truncated to milliseconds just as TaskClockNow() is. With an untruncated start of 10.7 ms, a
  // clock reading of 10 in the same millisecond would seem to run backwards.
  absl::Duration before = absl::Milliseconds(absl::ToUnixMillis(absl::Now()));
  absl::Duration now = TaskClockNow();
  EXPECT_EQ(now, absl::Milliseconds(absl::ToInt64Milliseconds(now)));
  EXPECT_GE(now, before);
  EXPECT_LT(now - before, absl::Seconds(5));
}

TEST(PendingTaskTest, OrderingPutsEarliestRunTimeOnTop) {
  struct Case {
    absl::Duration a, b;
    int seq_a, seq_b;
    // The expected result of a < b, which means that a runs after b: run time 2 against 1 gives
    // true.
    bool a_less;
  };
  const Case cases[] = {
      {absl::Milliseconds(1), absl::Milliseconds(2), 0, 0, false},
      {absl::Milliseconds(2), absl::Milliseconds(1), 0, 0, true},
      {absl::Milliseconds(1), absl::Milliseconds(1), 0, 0, false},
      {absl::Milliseconds(1), absl::Milliseconds(1), 2, 1, true},
      {absl::Milliseconds(1), absl::Milliseconds(1), 1, 2, false},
      // Wrap-around: INT_MIN is "after" INT_MAX.
      {absl::Milliseconds(1), absl::Milliseconds(1), INT_MIN, INT_MAX, true},
  };
  for (const Case& c : cases) {
    PendingTask a(SourceLocation(), OnceClosure(), c.a);
    PendingTask b(SourceLocation(), OnceClosure(), c.b);
    a.set_sequence_number(c.seq_a);
    b.set_sequence_number(c.seq_b);
    // In the wrap-around row the unsigned difference is 0x80000000 - 0x7fffffff = 1, which is
    // positive, so a runs after b. A plain signed comparison would give the opposite answer.
    EXPECT_EQ(a < b, c.a_less);
  }
  PendingTask fresh(
      FROM_HERE, [] {}, absl::ZeroDuration());
  // Construction leaves the number at zero; the queue stamps one only when a delayed task enters
  // its heap.
  EXPECT_EQ(fresh.sequence_number(), 0);
}

TEST(TaskQueueTest, ImmediateTasksFromOneThreadRunInOrder) {
  ScopedTaskThread thread;
  std::vector<int> order;
  for (int i = 0; i < 10; ++i) {
    thread.runner()->PostTask(FROM_HERE, [&order, i] { order.push_back(i); });
  }
  thread.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(TaskQueueTest, PerProducerOrderIsKeptAcrossThreads) {
  ScopedTaskThread thread;
  constexpr int kProducers = 6;
  constexpr int kPosts = 2000;
  // Starts at -1 so that each producer's first post, i = 0, passes the i == last[p] + 1 check.
  std::vector<int> last(kProducers, -1);
  int out_of_order = 0;
  int ran = 0;
  auto runner = thread.runner();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPosts; ++i) {
        runner->PostTask(FROM_HERE, [&, p, i] {
          // These counters need no lock: the producers only post, and every closure runs on the
          // test's thread in RunUntilIdle(). Order between different producers is left unchecked
          // because the queue promises only arrival order.
          if (i != last[p] + 1) ++out_of_order;
          last[p] = i;
          ++ran;
        });
      }
    });
  }
  for (auto& t : producers) t.join();
  thread.RunUntilIdle();
  EXPECT_EQ(ran, kProducers * kPosts);
  EXPECT_EQ(out_of_order, 0);
}

TEST(TaskQueueTest, DueDelayedTaskWaitsForImmediateTasks) {
  ScopedTaskThread thread;
  std::vector<std::string> order;
  auto runner = thread.runner();
  // A negative delay gives a task that is already due but still counts as delayed, so it queues
  // behind immediate work. The expected order holds while a, b and c finish within kMaxDueTaskWait
  // (10 ms); past that, the due task would overtake them.
  runner->PostDelayedTask(
      FROM_HERE, [&] { order.push_back("past"); }, absl::Milliseconds(-5));
  runner->PostTask(FROM_HERE, [&] {
    order.push_back("a");
    // Posted while the delayed task is already due: still goes first.
    runner->PostTask(FROM_HERE, [&] { order.push_back("c"); });
  });
  runner->PostTask(FROM_HERE, [&] { order.push_back("b"); });
  RunLoop loop;
  runner->PostDelayedTask(FROM_HERE, loop.QuitClosure(),
                          absl::Milliseconds(30));
  loop.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "past"}));
}

// Delayed tasks with one run time run in posting order, posted on the
// queue's thread or forwarded from another.
TEST(TaskQueueTest, EqualRunTimesRunInPostingOrder) {
  constexpr int kTasks = 128;
  for (bool foreign : {false, true}) {
    SCOPED_TRACE(foreign);
    ScopedTaskThread thread;
    auto runner = thread.runner();
    std::vector<int> order;
    // Posts that read the same clock millisecond share a run time and are ordered by sequence
    // number alone. If the clock ticks midway, later posts get later run times, so posting order
    // is expected either way.
    auto post_all = [&] {
      for (int i = 0; i < kTasks; ++i) {
        runner->PostDelayedTask(
            FROM_HERE, [&order, i] { order.push_back(i); },
            absl::Milliseconds(5));
      }
    };
    if (foreign) {
      // From here each post travels in a forwarding task and gets its sequence number only when
      // that task runs on the owner's thread. Arrival order in the incoming list must therefore
      // carry over into the heap.
      std::thread(post_all).join();
    } else {
      post_all();
    }
    thread.RunFor(absl::Milliseconds(60));
    ASSERT_EQ(order.size(), static_cast<size_t>(kTasks));
    int inversions = 0;
    for (int i = 1; i < kTasks; ++i) inversions += order[i] < order[i - 1];
    EXPECT_EQ(inversions, 0);
  }
}

// A due delayed task waits behind immediate work for a bounded time only: a
// chain of immediate tasks that reposts itself (chunked work) lets it run
// within a few tens of milliseconds instead of when the chain ends.
TEST(TaskQueueTest, ImmediateWorkDelaysADueTaskOnlyBriefly) {
  ScopedTaskThread thread;
  auto runner = thread.runner();
  const absl::Time start = absl::Now();
  // Infinite until the delayed task runs, which keeps the "50 ms after it ran" stop condition
  // below false and makes the final bound fail if the task never ran.
  absl::Duration delayed_ran_at = absl::InfiniteDuration();
  bool chain_running_then = false;
  bool chain_done = false;
  runner->PostDelayedTask(
      FROM_HERE,
      [&] {
        delayed_ran_at = absl::Now() - start;
        chain_running_then = !chain_done;
      },
      absl::Milliseconds(1));
  RunLoop loop;
  std::function<void()> step = [&] {
    // About 20 us of work per step.
    const absl::Time until = absl::Now() + absl::Microseconds(20);
    while (absl::Now() < until) {
    }
    const absl::Duration elapsed = absl::Now() - start;
    // The chain goes on for 50 ms after the delayed task ran, so that task can see it still
    // running. The 3 s limit ends the test if the task is starved.
    if (elapsed > absl::Seconds(3) ||
        elapsed > delayed_ran_at + absl::Milliseconds(50)) {
      chain_done = true;
      loop.Quit();
      return;
    }
    // Posts a copy of the std::function, but the copy still refers to step and the other locals by
    // reference. They stay alive because loop.Run() does not return until the chain quits it.
    runner->PostTask(FROM_HERE, step);
  };
  runner->PostTask(FROM_HERE, step);
  loop.Run();
  EXPECT_TRUE(chain_running_then);
  // Far above the 10 ms of kMaxDueTaskWait, to tolerate a loaded machine, yet far below the 3 s at
  // which a starved chain gives up.
  EXPECT_LT(delayed_ran_at, absl::Milliseconds(500));
}

TEST(TaskQueueTest, DelayedTasksRunByRunTime) {
  ScopedTaskThread thread;
  std::vector<int> order;
  auto runner = thread.runner();
  const absl::Time start = absl::Now();
  absl::Duration ran_at[3];
  // Posted out of order, so that neither posting order nor its reverse matches the expected 30,
  // 60, 90.
  for (int ms : {90, 30, 60}) {
    runner->PostDelayedTask(
        FROM_HERE,
        [&, ms] {
          order.push_back(ms);
          ran_at[order.size() - 1] = absl::Now() - start;
        },
        absl::Milliseconds(ms));
  }
  RunLoop loop;
  runner->PostDelayedTask(FROM_HERE, loop.QuitClosure(),
                          absl::Milliseconds(150));
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{30, 60, 90}));
  // Never early (the task clock truncates to whole milliseconds).
  EXPECT_GE(ran_at[0], absl::Milliseconds(29));
  // A post made at 10.9 ms reads the clock as 10, so its 60 ms delay is due at 70, only 59.1 ms
  // later. Hence each bound is one millisecond short of the delay.
  EXPECT_GE(ran_at[1], absl::Milliseconds(59));
  EXPECT_GE(ran_at[2], absl::Milliseconds(89));
}

TEST(TaskQueueTest, SubMillisecondDelayIsDelayedNotImmediate) {
  ScopedTaskThread thread;
  TaskQueue* queue = thread.manager()->task_queue();
  bool ran = false;
  thread.runner()->PostDelayedTask(
      FROM_HERE, [&] { ran = true; }, absl::Microseconds(400));
  // No loop runs in this test; the queue is stepped by hand. A delayed post on the owner's thread
  // goes straight to the heap, so not even a forwarding task shows up here.
  EXPECT_FALSE(queue->TakeNextImmediateTask().has_value());
  EXPECT_EQ(queue->NumberOfPendingTasks(), 1u);
  EXPECT_FALSE(queue->IsEmpty());
  // The scheduling clock moves in whole milliseconds, so it must tick past the run time: a post
  // that read 10 is due at 10.4, and after this sleep the clock reads at least 12.
  PlatformThread::Sleep(absl::Milliseconds(2));
  absl::Duration now = internal::SchedulingClockNow();
  EXPECT_TRUE(queue->HasTaskToRunImmediately(now));
  EXPECT_EQ(queue->GetNextScheduledWakeUpDelay(now), absl::ZeroDuration());
  queue->MoveReadyDelayedTasksToWorkQueue(now);
  EXPECT_FALSE(queue->TakeNextImmediateTask().has_value())
      << "due tasks go to the ready queue, not the work queue";
  RunTask(queue->TakeNextReadyDelayedTask());
  EXPECT_TRUE(ran);
  EXPECT_TRUE(queue->IsEmpty());
  // With nothing left to run or wait for, the delay is infinite: only a new post can wake the
  // owner.
  EXPECT_EQ(queue->GetNextScheduledWakeUpDelay(internal::SchedulingClockNow()),
            absl::InfiniteDuration());
}

TEST(TaskQueueTest, InfiniteDelayNeverBecomesDue) {
  ScopedTaskThread thread;
  TaskQueue* queue = thread.manager()->task_queue();
  thread.runner()->PostDelayedTask(
      FROM_HERE, [] { FAIL() << "must never run"; }, absl::InfiniteDuration());
  absl::Duration now = internal::SchedulingClockNow();
  // Adding an infinite delay gives an infinite run time, which no finite now reaches, not even one
  // a year ahead. The task still counts as pending, so the queue is not empty, yet it asks for no
  // wake-up.
  queue->MoveReadyDelayedTasksToWorkQueue(now + absl::Hours(24 * 365));
  EXPECT_FALSE(queue->TakeNextReadyDelayedTask().has_value());
  EXPECT_FALSE(queue->IsEmpty());
  EXPECT_FALSE(queue->HasTaskToRunImmediately(now));
  EXPECT_EQ(queue->GetNextScheduledWakeUpDelay(now), absl::InfiniteDuration());
}

TEST(TaskQueueTest, ForeignDelayedPostIsForwardedWithItsRunTime) {
  ScopedTaskThread thread;
  TaskQueue* queue = thread.manager()->task_queue();
  auto runner = thread.runner();
  // The clock may tick during the post: its run time lies between these.
  absl::Duration posting, posted;
  std::thread([&] {
    posting = internal::SchedulingClockNow();
    runner->PostDelayedTask(
        FROM_HERE, [] {}, absl::Hours(1));
    posted = internal::SchedulingClockNow();
  }).join();
  absl::Duration now = internal::SchedulingClockNow();
  // Only the forwarding task is there: the heap has nothing yet.
  EXPECT_EQ(queue->NumberOfPendingTasks(), 1u);
  std::optional<PendingTask> forward = queue->TakeNextImmediateTask();
  ASSERT_TRUE(forward.has_value());
  EXPECT_STREQ(forward->location().function_name(), "PushTask");
  // Pins the location that the forwarding task itself carries, as opposed to the poster's
  // FROM_HERE. The number has to be kept in step with that location.
  EXPECT_EQ(forward->location().line_number(), 124);
  // The forwarding task has been taken out but not run, so its delayed task is in neither the list
  // nor the heap and no wake-up is due. Running it fills the heap.
  EXPECT_EQ(queue->GetNextScheduledWakeUpDelay(now), absl::InfiniteDuration());
  RunTask(std::move(forward));
  absl::Duration wait = queue->GetNextScheduledWakeUpDelay(now);
  // The run time was fixed at the post, not when the forwarding task ran. With posting = 100 ms,
  // posted = 101 and now = 103, the wait lies between one hour less 3 ms and one hour less 2 ms.
  EXPECT_GE(wait, posting + absl::Hours(1) - now);
  EXPECT_LE(wait, posted + absl::Hours(1) - now);
  EXPECT_GT(wait, absl::Minutes(59));
}

TEST(TaskQueueTest, UnboundQueueBelongsToNoThread) {
  auto manager = ThreadTaskManagerImpl::CreateUnbound();
  manager->Init();
  auto runner = manager->GetTaskRunner();
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  EXPECT_FALSE(runner->BelongsToCurrentThread());
  // Starts as true, so a false afterwards shows that the other thread really stored its answer.
  bool elsewhere = true;
  std::thread([&] { elsewhere = runner->RunsTasksInCurrentSequence(); }).join();
  EXPECT_FALSE(elsewhere);

  // Delayed posts before binding are forwarded too, even from the thread
  // that binds later.
  runner->PostDelayedTask(
      FROM_HERE, [] {}, absl::Hours(1));
  EXPECT_EQ(manager->task_queue()->NumberOfPendingTasks(), 1u);
  // The temporary PendingTask dies at the end of this statement, destroying the forwarding task
  // and the delayed task inside it unrun.
  EXPECT_TRUE(manager->task_queue()->TakeNextImmediateTask().has_value());
  EXPECT_EQ(runner, manager->GetTaskRunner());
  EXPECT_NE(runner, manager->task_queue()->CreateTaskRunner());
}

TEST(TaskQueueTest, BoundQueueBelongsToItsThread) {
  ScopedTaskThread thread;
  auto runner = thread.runner();
  EXPECT_TRUE(runner->RunsTasksInCurrentSequence());
  EXPECT_TRUE(thread.manager()
                  ->task_queue()
                  ->CreateTaskRunner()
                  ->BelongsToCurrentThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = runner->BelongsToCurrentThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(TaskQueueTest, PostAfterManagerIsGoneFailsAndDestroysTask) {
  std::shared_ptr<SingleThreadTaskRunner> runner;
  std::atomic<bool> queued_destroyed{false};
  {
    ScopedTaskThread thread;
    runner = thread.runner();
    runner->PostTask(FROM_HERE, [flag = DestructionFlag(&queued_destroyed)] {});
    // Also shows that moving the flag into the queued closure did not set it.
    EXPECT_FALSE(queued_destroyed);
  }
  EXPECT_TRUE(queued_destroyed) << "queued task dies with the queue";
  EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
  struct Case {
    absl::Duration delay;
  };
  // Covers both the immediate and the delayed path of a post. A failed post destroys its task on
  // the calling thread before it returns, so the flag can be checked at once.
  for (Case c : {Case{absl::ZeroDuration()}, Case{absl::Milliseconds(5)}}) {
    std::atomic<bool> destroyed{false};
    EXPECT_FALSE(runner->PostDelayedTask(
        FROM_HERE, [flag = DestructionFlag(&destroyed)] {}, c.delay));
    EXPECT_TRUE(destroyed);
  }
}

TEST(TaskQueueTest, InitNeedsSharedOwnership) {
  TaskQueue queue;
  // An object on the stack has no shared_ptr control block, so it cannot hand out shared ownership
  // of itself. The manager below fails in the same way.
  EXPECT_THROW(queue.Init({}), std::bad_weak_ptr);
  EXPECT_THROW(queue.CreateTaskRunner(), std::bad_weak_ptr);
  internal::ThreadTaskManagerImpl manager(
      internal::ThreadTaskController::CreateUnbound());
  EXPECT_THROW(manager.Init(), std::bad_weak_ptr);
}

TEST(ThreadTaskRunnerHandleTest, RegistersForTheThread) {
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
  {
    ScopedTaskThread thread;
    ASSERT_TRUE(ThreadTaskRunnerHandle::IsSet());
    EXPECT_EQ(ThreadTaskRunnerHandle::Get(), thread.runner());
    bool elsewhere = true;
    // Registration is per thread: a second thread sees none while this one is still registered.
    std::thread([&] { elsewhere = ThreadTaskRunnerHandle::IsSet(); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
}

// Counts deaths instead of setting a flag, so a double delete would show as well as a leak, and
// records which thread ran the destructor.
struct Tracked {
  explicit Tracked(std::atomic<int>* deaths, unsigned int* died_on)
      : deaths(deaths), died_on(died_on) {}
  ~Tracked() {
    ++*deaths;
    *died_on = PlatformThread::GetCurrentId();
  }
  std::atomic<int>* deaths;
  unsigned int* died_on;
};

TEST(TaskRunnerTest, DeleteAndReleaseSoonRunOnTheRunnersThread) {
  ScopedTaskThread thread;
  auto runner = thread.runner();
  std::atomic<int> deaths{0};
  unsigned int died_on[3] = {0, 0, 0};
  auto shared = std::make_shared<Tracked>(&deaths, &died_on[2]);
  std::thread([&] {
    EXPECT_TRUE(
        runner->DeleteSoon(FROM_HERE, new Tracked(&deaths, &died_on[0])));
    {
      std::unique_ptr<Tracked, OnTaskRunnerDeleter> owned(
          new Tracked(&deaths, &died_on[1]), OnTaskRunnerDeleter(runner));
    }
    // Moves the test's own reference out through the by-reference capture. If a copy stayed
    // behind, the object would outlive RunUntilIdle() and only two deaths would be counted.
    EXPECT_TRUE(runner->ReleaseSoon(FROM_HERE, std::move(shared)));
  }).join();
  EXPECT_EQ(deaths, 0);
  thread.RunUntilIdle();
  EXPECT_EQ(deaths, 3);
  for (unsigned int id : died_on) {
    EXPECT_EQ(id, PlatformThread::GetCurrentId());
  }
}

// A delete-soon task owns its object: a task destroyed unrun (its thread
// stopped first) and a post that fails both delete the object.
TEST(TaskRunnerTest, DeleteAndReleaseSoonNeverLeakTheObject) {
  enum class Target { kQueuedBehindStop, kQueueGone };
  for (Target target : {Target::kQueuedBehindStop, Target::kQueueGone}) {
    SCOPED_TRACE(target == Target::kQueueGone ? "queue gone" : "behind stop");
    ScopedTaskThread thread;
    std::shared_ptr<SingleThreadTaskRunner> runner = thread.runner();
    // Makes every post below fail, so the objects die inside the failing calls. Otherwise they die
    // when the manager is reset. Both happen on this thread, which is why one check of the ids
    // serves both cases.
    if (target == Target::kQueueGone) thread.Reset();
    const bool posts_succeed = target == Target::kQueuedBehindStop;
    std::atomic<int> deaths{0};
    unsigned int died_on[3] = {0, 0, 0};
    EXPECT_EQ(runner->DeleteSoon(FROM_HERE, new Tracked(&deaths, &died_on[0])),
              posts_succeed);
    {
      // The deleter reports no result when its post fails, so only the death count shows what
      // became of this object.
      std::unique_ptr<Tracked, OnTaskRunnerDeleter> owned(
          new Tracked(&deaths, &died_on[1]), OnTaskRunnerDeleter(runner));
    }
    auto shared = std::make_shared<Tracked>(&deaths, &died_on[2]);
    EXPECT_EQ(runner->ReleaseSoon(FROM_HERE, std::move(shared)), posts_succeed);
    // The manager dies with the three tasks queued, none of them run.
    thread.Reset();
    EXPECT_EQ(deaths, 3);
    for (unsigned int id : died_on) {
      EXPECT_EQ(id, PlatformThread::GetCurrentId());
    }
  }
}

// A runner of its own that implements only the OnceClosure interface still
// takes lambdas of any size: they arrive wrapped in a OnceClosure, run once
// and die once.
TEST(TaskRunnerTest, OtherRunnersReceiveLambdasAsClosures) {
  // Stores closures instead of running them, so the test can look at one between its posting, its
  // run and its destruction.
  class ClosureRunner : public SingleThreadTaskRunner {
   public:
    bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                         absl::Duration delay) override {
      locations.push_back(from_here);
      tasks.push_back(std::move(task));
      return true;
    }
    bool PostNonNestableDelayedTask(const SourceLocation& from_here,
                                    OnceClosure task,
                                    absl::Duration delay) override {
      return PostDelayedTask(from_here, std::move(task), delay);
    }
    bool RunsTasksInCurrentSequence() const override { return true; }
    std::vector<SourceLocation> locations;
    std::vector<OnceClosure> tasks;
  };
  auto runner = std::make_shared<ClosureRunner>();
  std::atomic<bool> destroyed{false};
  int ran = 0;
  char padding[100] = {};  // a capture larger than any inline buffer
  const SourceLocation here = FROM_HERE;
  EXPECT_TRUE(runner->PostTask(
      here, [&ran, padding, flag = DestructionFlag(&destroyed)] {
        // padding is all zeros, so this adds exactly 1; reading it makes the closure really
        // capture the array.
        ran += 1 + padding[0];
      }));
  ASSERT_EQ(runner->tasks.size(), 1u);
  EXPECT_EQ(runner->locations[0].line_number(), here.line_number());
  EXPECT_FALSE(destroyed);
  std::move(runner->tasks[0])();
  EXPECT_EQ(ran, 1);
  // Drops the closure that has already run. After this nothing may still hold the capture, so the
  // flag must be set.
  runner->tasks.clear();
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace lumo
