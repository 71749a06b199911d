/*
 * Exercises one-shot and repeating timers on a live task thread, checking both when user callbacks
 * run and how many tasks the queue holds. The queue count shows whether a call reused the queued
 * task or posted another, which the callback count alone cannot tell. Callbacks run only while a
 * test pumps the thread, so each test starts a timer, pumps, then asserts. Time checks are lower
 * bounds with one millisecond of slack, so a slow machine does not fail them.
 */
#include "lumo/task/timer.h"

#include <memory>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ScopedTaskThread;

// Timers are locals of the test bodies, so they are destroyed before the fixture's thread.
class TimerTest : public ::testing::Test {
 protected:
  TimerTest() : start_(absl::Now()) {}

  // Runs the thread until `done` or a generous limit.
  void RunUntil(const std::function<bool()>& done,
                absl::Duration limit = absl::Seconds(20)) {
    absl::Time deadline = absl::Now() + limit;
    // Reaching the limit is not reported here; callers must assert the expected count afterwards.
    // The condition is tested only between 5 ms slices, so more tasks may run after it becomes
    // true.
    while (!done() && absl::Now() < deadline) {
      thread_.RunFor(absl::Milliseconds(5));
    }
  }
  absl::Duration Elapsed() const { return absl::Now() - start_; }
  size_t Pending() {
    return thread_.manager()->task_queue()->NumberOfPendingTasks();
  }

  ScopedTaskThread thread_;
  // Declared after the thread, so its setup time is not counted. It precedes every Start(), so
  // Elapsed() in a callback is at least the timer's real wait.
  absl::Time start_;
};

TEST_F(TimerTest, OneShotFiresOnceAfterItsDelay) {
  OneShotTimer timer;
  EXPECT_FALSE(timer.IsRunning());
  int fired = 0;
  // Starts as true so that the later check also fails if the callback never runs.
  bool running_inside = true;
  absl::Duration fired_at;
  timer.Start(FROM_HERE, absl::Milliseconds(40), [&] {
    ++fired;
    running_inside = timer.IsRunning();
    fired_at = Elapsed();
  });
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(timer.GetCurrentDelay(), absl::Milliseconds(40));
  RunUntil([&] { return fired > 0; });
  // Pumps beyond the first firing to give a wrong second one time to show up.
  thread_.RunFor(absl::Milliseconds(50));
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(running_inside);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_GE(fired_at, absl::Milliseconds(39));
}

TEST_F(TimerTest, ResetToLaterDeadlinePostsNothingAndFiresOnce) {
  OneShotTimer timer;
  int fired = 0;
  absl::Duration fired_at;
  timer.Start(FROM_HERE, absl::Milliseconds(100), [&] {
    ++fired;
    fired_at = Elapsed();
  });
  EXPECT_EQ(Pending(), 1u);
  // Blocks without pumping, so the queued task cannot run. Reset() at about 60 ms moves the
  // deadline to 60 + 100 = 160 ms, hence the bound of 159 below.
  PlatformThread::Sleep(absl::Milliseconds(60));
  timer.Reset();
  EXPECT_EQ(Pending(), 1u) << "the queued task is reused";
  RunUntil([&] { return fired > 0; });
  EXPECT_EQ(fired, 1);
  EXPECT_GE(fired_at, absl::Milliseconds(159));
}

TEST_F(TimerTest, StartAgainWithShorterDelayAbandonsTheOldTask) {
  OneShotTimer timer;
  std::vector<std::string> fired;
  timer.Start(FROM_HERE, absl::Milliseconds(100),
              [&] { fired.push_back("first"); });
  // The new deadline is earlier than the queued task's, so that task cannot serve it and a second
  // one is needed.
  timer.Start(FROM_HERE, absl::Milliseconds(10),
              [&] { fired.push_back("second"); });
  EXPECT_EQ(Pending(), 2u) << "the abandoned task stays queued";
  // Outlasts both delays, so the abandoned 100 ms task also leaves the queue, without adding
  // "first".
  thread_.RunFor(absl::Milliseconds(200));
  EXPECT_EQ(fired, (std::vector<std::string>{"second"}));
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(TimerTest, StopCancelsNothingAndResetReusesTheQueuedTask) {
  OneShotTimer timer;
  int fired = 0;
  timer.Start(FROM_HERE, absl::Milliseconds(30), [&] { ++fired; });
  timer.Stop();
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(Pending(), 1u) << "Stop posts and cancels nothing";
  // Takes no callback or delay: those given to Start() survive Stop().
  timer.Reset();
  EXPECT_TRUE(timer.IsRunning());
  EXPECT_EQ(Pending(), 1u);
  RunUntil([&] { return fired > 0; });
  EXPECT_EQ(fired, 1);

  // Stopped and left alone: the queued task runs and does nothing.
  timer.Start(FROM_HERE, absl::Milliseconds(10), [&] { ++fired; });
  timer.Stop();
  thread_.RunFor(absl::Milliseconds(60));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(TimerTest, DestroyedTimerLeavesAHarmlessTask) {
  int fired = 0;
  {
    auto timer = std::make_unique<OneShotTimer>();
    timer->Start(FROM_HERE, absl::Milliseconds(10), [&] { ++fired; });
  }
  EXPECT_EQ(Pending(), 1u);
  thread_.RunFor(absl::Milliseconds(60));
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(TimerTest, ZeroAndNegativeDelaysPostImmediateTasks) {
  // The second pass expects one pending task again, so the first must leave the queue empty.
  for (absl::Duration delay : {absl::ZeroDuration(), absl::Milliseconds(-5)}) {
    OneShotTimer timer;
    int fired = 0;
    timer.Start(FROM_HERE, delay, [&] { ++fired; });
    timer.Reset();  // keeps the immediate task
    EXPECT_EQ(Pending(), 1u);
    EXPECT_TRUE(thread_.manager()->task_queue()->HasTaskToRunImmediately(
        internal::SchedulingClockNow()));
    thread_.RunUntilIdle();
    EXPECT_EQ(fired, 1);
  }
}

TEST_F(TimerTest, OneShotCanRestartItselfAndResetAfterFiringDoesNothing) {
  OneShotTimer timer;
  int fired = 0;
  // Named so that it can pass itself to Start(). Runs 1 and 2 restart the timer; run 3 does not,
  // which leaves it stopped.
  std::function<void()> task = [&] {
    if (++fired < 3) timer.Start(FROM_HERE, absl::Milliseconds(5), task);
  };
  timer.Start(FROM_HERE, absl::Milliseconds(5), task);
  RunUntil([&] { return fired == 3; });
  EXPECT_EQ(fired, 3);
  EXPECT_FALSE(timer.IsRunning());
  timer.Reset();  // no user task left
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(Pending(), 0u);
  OneShotTimer never_started;
  never_started.Reset();
  EXPECT_FALSE(never_started.IsRunning());
}

TEST_F(TimerTest, RepeatingTimerRunsUntilStoppedFromItsTask) {
  RepeatingTimer timer;
  int fired = 0;
  timer.Start(FROM_HERE, absl::Milliseconds(10), [&] {
    // Unlike a one-shot timer, a repeating one still counts as running inside its callback.
    EXPECT_TRUE(timer.IsRunning());
    if (++fired == 4) timer.Stop();
  });
  RunUntil([&] { return fired >= 4; });
  thread_.RunFor(absl::Milliseconds(60));
  EXPECT_EQ(fired, 4);
  EXPECT_FALSE(timer.IsRunning());
  EXPECT_EQ(Pending(), 0u);
  EXPECT_GE(Elapsed(), absl::Milliseconds(39));
}

TEST_F(TimerTest, SlowRepeatingTaskRunsBackToBack) {
  RepeatingTimer timer;
  std::vector<absl::Duration> starts;
  timer.Start(FROM_HERE, absl::Milliseconds(10), [&] {
    // Recorded before the sleep, so the gap between two starts includes the whole 25 ms.
    starts.push_back(Elapsed());
    PlatformThread::Sleep(absl::Milliseconds(25));  // longer than the delay
    if (starts.size() == 3) timer.Stop();
  });
  RunUntil([&] { return starts.size() >= 3; });
  ASSERT_EQ(starts.size(), 3u);
  for (size_t i = 1; i < starts.size(); ++i) {
    // The next run is due `delay` after the previous one began, so it is
    // already due when the slow task returns.
    EXPECT_GE(starts[i] - starts[i - 1], absl::Milliseconds(24));
  }
}

}  // namespace
}  // namespace lumo
