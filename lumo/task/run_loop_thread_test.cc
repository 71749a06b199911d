#include "lumo/task/run_loop_thread.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/task/current_thread.h"
#include "lumo/task/event.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/thread_task_manager_impl.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {
namespace {

class RunLoopThreadTest : public ::testing::TestWithParam<EventPumpType> {};

// Counts how a closure ended: run, or destroyed without running.
struct Outcome {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed_unrun{0};
};

// Builds a closure that adds exactly one to one of the outcome's two counters, however often it is
// moved on its way through the queue. The outcome must outlive the closure.
OnceClosure Observed(Outcome* outcome) {
  struct Guard {
    explicit Guard(Outcome* o) : outcome(o) {}
    // Emptying the source leaves one live guard per closure. Otherwise each moved-from shell would
    // count as destroyed unrun.
    Guard(Guard&& other) : outcome(other.outcome), ran(other.ran) {
      other.outcome = nullptr;
    }
    ~Guard() {
      if (outcome && !ran) ++outcome->destroyed_unrun;
    }
    Outcome* outcome;
    bool ran = false;
  };
  return [guard = Guard(outcome)]() mutable {
    guard.ran = true;
    ++guard.outcome->ran;
  };
}

TEST_P(RunLoopThreadTest, RunsPostedTasksOnTheNamedThread) {
  RunLoopThread thread("lumo-test-worker", GetParam());
  EXPECT_EQ(thread.thread_name(), "lumo-test-worker");
  EXPECT_FALSE(thread.WaitUntilStarted()) << "not started yet";
  EXPECT_EQ(thread.GetThreadId(), 0u) << "no thread to wait for";
  EXPECT_EQ(thread.GetTaskRunner(), nullptr);
  EXPECT_FALSE(thread.IsRunning());
  ASSERT_TRUE(thread.Start());
  // True even if the new thread has not bound yet, since Start() installs the manager before
  // creating the thread.
  EXPECT_TRUE(thread.IsRunning());

  // Posted before the thread has bound: runs once it has, in order.
  auto runner = thread.GetTaskRunner();
  ASSERT_NE(runner, nullptr);
  std::vector<int> order;
  std::string name;
  unsigned int ran_on = 0;
  bool io_thread = false;
  bool handle_matches = false;
  Event done;
  for (int i = 0; i < 3; ++i) {
    runner->PostTask(FROM_HERE, [&order, i] { order.push_back(i); });
  }
  runner->PostTask(FROM_HERE, [&] {
    name = PlatformThread::GetCurrentName();
    ran_on = PlatformThread::GetCurrentId();
    io_thread = CurrentIOThread::IsSet();
    handle_matches = ThreadTaskRunnerHandle::Get() == runner;
    done.Signal();
  });
  EXPECT_TRUE(thread.WaitUntilStarted());
  EXPECT_TRUE(thread.WaitUntilStarted()) << "the start latch stays set";
  done.Wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(name, "lumo-test-worker");
  // The id event is signaled again by each reader, so these repeated calls return instead of
  // blocking.
  EXPECT_EQ(ran_on, thread.GetThreadId());
  EXPECT_EQ(thread.GetThreadId(), thread.GetThreadId());
  EXPECT_NE(ran_on, PlatformThread::GetCurrentId());
  EXPECT_EQ(io_thread, GetParam() == EventPumpType::kIO);
  EXPECT_TRUE(handle_matches);
  EXPECT_TRUE(runner->PostTask(FROM_HERE, [] {}));

  thread.Stop();
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.GetTaskRunner(), nullptr);
  EXPECT_FALSE(thread.WaitUntilStarted());
  // Holding the runner does not keep the queue alive: posting through it reports failure once the
  // thread has dropped its manager.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, [] {})) << "queue is gone";
  thread.Stop();  // a second Stop does nothing
}

TEST_P(RunLoopThreadTest, StopRunsEarlierTasksAndDestroysLaterOnesUnrun) {
  RunLoopThread thread("lumo-test-stop", GetParam());
  ASSERT_TRUE(thread.Start());
  auto runner = thread.GetTaskRunner();
  Outcome before;
  Outcome after;
  Event go;
  // Holds the thread inside a task until Stop() has queued its quit behind
  // the ten tasks below, then queues ten more behind the quit.
  runner->PostTask(FROM_HERE, [&] {
    go.Wait();
    internal::TaskQueue* queue =
        internal::ThreadTaskManagerImpl::GetCurrent()->task_queue();
    // Twelve is the ten `before` tasks, the one-hour task and the quit that Stop() posts. The cap
    // of 30000 sleeps of a millisecond lets the test fail on its counts rather than hang if the
    // quit never arrives.
    for (int i = 0; i < 30000 && queue->NumberOfPendingTasks() < 12; ++i) {
      PlatformThread::Sleep(absl::Milliseconds(1));
    }
    for (int i = 0; i < 10; ++i) runner->PostTask(FROM_HERE, Observed(&after));
  });
  for (int i = 0; i < 10; ++i) runner->PostTask(FROM_HERE, Observed(&before));
  runner->PostDelayedTask(FROM_HERE, Observed(&after), absl::Hours(1));
  go.Signal();
  thread.Stop();
  EXPECT_EQ(before.ran, 10);
  EXPECT_EQ(before.destroyed_unrun, 0);
  EXPECT_EQ(after.ran, 0);
  // Ten tasks queued behind the quit plus the one-hour task. Stop() has joined by now, so the
  // queue's destruction is complete and the counts are final.
  EXPECT_EQ(after.destroyed_unrun, 11);
}

TEST_P(RunLoopThreadTest, DestructorStopsAndJoins) {
  std::atomic<bool> ran{false};
  // Declared outside the inner scope because the guard writes to it while the thread's destructor
  // runs.
  Outcome queued;
  {
    RunLoopThread thread("lumo-test-dtor", GetParam());
    ASSERT_TRUE(thread.Start());
    thread.GetTaskRunner()->PostTask(FROM_HERE, [&] { ran = true; });
    thread.GetTaskRunner()->PostDelayedTask(FROM_HERE, Observed(&queued),
                                            absl::Hours(1));
  }
  EXPECT_TRUE(ran);
  EXPECT_EQ(queued.destroyed_unrun, 1);
}

TEST_P(RunLoopThreadTest, GetThreadIdWaitsForTheThread) {
  RunLoopThread thread("lumo-test-id", GetParam());
  ASSERT_TRUE(thread.Start());
  unsigned int seen = 0;
  // Two callers may wait at once on an event that releases one waiter per signal; each must pass
  // the signal on for both to return.
  std::thread asker([&] { seen = thread.GetThreadId(); });
  unsigned int id = thread.GetThreadId();
  asker.join();
  EXPECT_NE(id, 0u);
  EXPECT_EQ(seen, id);
}

TEST_P(RunLoopThreadTest, RestartsAfterStop) {
  RunLoopThread thread("lumo-test-restart", GetParam());
  // With no manager, Stop() returns before setting its stopping flag; a flag left set would turn
  // the later Stop() calls into no-ops.
  thread.Stop();  // nothing to stop yet; must not block a later Start
  EXPECT_FALSE(thread.IsRunning());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(thread.Start());
    EXPECT_TRUE(thread.IsRunning());
    EXPECT_FALSE(thread.Start()) << "already running";
    Event done;
    thread.GetTaskRunner()->PostTask(FROM_HERE, [&] { done.Signal(); });
    done.Wait();
    thread.Stop();
  }
}

TEST_P(RunLoopThreadTest, LoopEndedByItselfReleasesTheManagerOnItsThread) {
  // The owner keeps asking for the runner while the loop ends by itself: the
  // manager, and the task still queued in it, must die on the loop's thread.
  struct RecordsDestroyingThread {
    explicit RecordsDestroyingThread(std::atomic<unsigned int>* out)
        : out(out) {}
    RecordsDestroyingThread(RecordsDestroyingThread&& other) : out(other.out) {
      other.out = nullptr;
    }
    ~RecordsDestroyingThread() {
      if (out) *out = PlatformThread::GetCurrentId();
    }
    std::atomic<unsigned int>* out;
  };
  RunLoopThread thread("lumo-test-self-end", GetParam());
  for (int round = 0; round < 50; ++round) {
    ASSERT_TRUE(thread.Start());
    std::atomic<unsigned int> destroyed_on{0};
    auto runner = thread.GetTaskRunner();
    runner->PostDelayedTask(
        FROM_HERE, [guard = RecordsDestroyingThread(&destroyed_on)] {},
        absl::Hours(1));
    runner->PostTask(FROM_HERE, [] {
      // Ends the loop from inside, without Stop(), so the thread itself clears its manager while
      // the owner still polls.
      RunLoop::Delegate* delegate =
          internal::ThreadTaskManagerImpl::GetCurrent()->controller();
      delegate->Quit();
    });
    // Polls without sleeping to overlap the release as often as possible: if GetTaskRunner() let a
    // manager reference escape its lock, the owner could end up destroying the queue.
    while (thread.GetTaskRunner() != nullptr || thread.IsRunning()) {
    }
    // The poll can end before the thread drops its own last reference, so only this join makes
    // `destroyed_on` final.
    thread.Stop();  // joins the ended thread
    EXPECT_FALSE(runner->PostTask(FROM_HERE, [] {})) << "queue is gone";
    // The id stays readable after the join because its event is still signaled; the next Start()
    // resets both.
    EXPECT_EQ(destroyed_on.load(), thread.GetThreadId()) << "round " << round;
  }
}

// A task still running while its owner stops the thread may ask for the
// start state and the id: Stop() must not hold what those calls need while
// it joins.
TEST_P(RunLoopThreadTest, TaskMayAskForStartAndIdWhileOwnerStops) {
  // Leaked when the calls deadlock, so that the test fails instead of
  // hanging in the destructor.
  auto* thread = new RunLoopThread("lumo-test-stopping", GetParam());
  ASSERT_TRUE(thread->Start());
  Event owner_stopping;
  std::atomic<bool> started_in_task{false};
  std::atomic<unsigned int> id_in_task{0};
  thread->GetTaskRunner()->PostTask(FROM_HERE, [&, thread] {
    owner_stopping.Wait();
    // Let Stop() reach the join.
    PlatformThread::Sleep(absl::Milliseconds(50));
    // Succeeds during Stop() because the manager and the thread handle both stay in place until
    // the loop has ended.
    started_in_task = thread->WaitUntilStarted();
    id_in_task = thread->GetThreadId();
  });
  Event stopped;
  std::thread owner([&, thread] {
    owner_stopping.Signal();
    thread->Stop();
    stopped.Signal();
  });
  if (!stopped.WaitWithTimeout(absl::Seconds(20))) {
    // Destroying a std::thread that is still joinable terminates the process, so the stuck owner
    // is detached before failing.
    owner.detach();
    FAIL() << "Stop() and the task deadlocked";
  }
  owner.join();
  EXPECT_TRUE(started_in_task);
  EXPECT_NE(id_in_task.load(), 0u);
  EXPECT_EQ(id_in_task.load(), thread->GetThreadId());
  delete thread;
}

INSTANTIATE_TEST_SUITE_P(AllPumps, RunLoopThreadTest,
                         ::testing::Values(EventPumpType::kDefault,
                                           EventPumpType::kIO),
                         testing::PumpTypeName);

}  // namespace
}  // namespace lumo
