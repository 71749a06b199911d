// The task clock against the scheduling clock: setting the system clock
// moves what TaskClockNow() returns, and nothing that is scheduled.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/task_queue.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/timer.h"

namespace lumo {
namespace {

using testing::ScopedTaskThread;

// Sets the task clock off by `shift` for the lifetime of the object.
class ScopedWallClockJump {
 public:
  ScopedWallClockJump() = default;
  ~ScopedWallClockJump() { internal::SetTaskClockShiftForTesting({}); }
  void JumpBy(absl::Duration shift) {
    internal::SetTaskClockShiftForTesting(shift);
  }
};

// Quits `loop` from another thread once `limit` of real time has passed,
// unless cancelled first: a limit that does not depend on the task system's
// own clocks.
class Watchdog {
 public:
  Watchdog(RunLoop& loop, absl::Duration limit)
      : quit_(loop.QuitClosure()), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, absl::ToChronoMilliseconds(limit),
                            [this] { return cancelled_; })) {
            fired_ = true;
            quit_();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::function<void()> quit_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

TEST(TaskClockTest, WallClockJumpMovesTaskClockButNotSchedulingClock) {
  ScopedWallClockJump jump;
  const absl::Duration wall = TaskClockNow();
  const absl::Duration scheduling = internal::SchedulingClockNow();
  jump.JumpBy(absl::Hours(-1));
  EXPECT_LT(TaskClockNow() - wall, absl::Minutes(-59));
  EXPECT_GE(internal::SchedulingClockNow(), scheduling);
  EXPECT_LT(internal::SchedulingClockNow() - scheduling, absl::Minutes(1));
  const absl::Duration now = internal::SchedulingClockNow();
  EXPECT_EQ(now, absl::Milliseconds(absl::ToInt64Milliseconds(now)));
}

class ClockJumpTest : public ::testing::TestWithParam<EventPumpType> {};

// Setting the clock forward fires nothing early.
TEST_P(ClockJumpTest, ForwardJumpFiresNothingEarly) {
  ScopedTaskThread thread(GetParam());
  ScopedWallClockJump jump;
  bool task_fired = false, timer_fired = false;
  thread.runner()->PostDelayedTask(
      FROM_HERE, [&] { task_fired = true; }, absl::Seconds(60));
  OneShotTimer timer;
  timer.Start(FROM_HERE, absl::Seconds(60), [&] { timer_fired = true; });
  jump.JumpBy(absl::Hours(1));
  RunLoop loop;
  Watchdog watchdog(loop, absl::Milliseconds(300));
  loop.Run();
  EXPECT_FALSE(task_fired);
  EXPECT_FALSE(timer_fired);
}

// Setting the clock back an hour stops nothing: delayed tasks, a timer and a
// timer reset to a later deadline all fire about on time.
TEST_P(ClockJumpTest, BackwardJumpStallsNothing) {
  ScopedTaskThread thread(GetParam());
  ScopedWallClockJump jump;
  RunLoop loop;
  int fired = 0;
  auto count = [&] {
    if (++fired == 3) loop.Quit();
  };
  const absl::Time start = absl::Now();
  thread.runner()->PostDelayedTask(FROM_HERE, count, absl::Milliseconds(20));
  OneShotTimer timer;
  timer.Start(FROM_HERE, absl::Milliseconds(20), count);
  OneShotTimer reset_timer;
  reset_timer.Start(FROM_HERE, absl::Milliseconds(20), count);
  thread.runner()->PostDelayedTask(
      FROM_HERE,
      [&] {
        // Its first task now fires early and posts the rest of the time.
        reset_timer.Reset();
        jump.JumpBy(absl::Hours(-1));
      },
      absl::Milliseconds(5));
  Watchdog watchdog(loop, absl::Seconds(10));
  loop.Run();
  EXPECT_FALSE(watchdog.fired());
  EXPECT_EQ(fired, 3);
  EXPECT_LT(absl::Now() - start, absl::Seconds(5));
}

INSTANTIATE_TEST_SUITE_P(Pumps, ClockJumpTest,
                         ::testing::Values(EventPumpType::kDefault,
                                           EventPumpType::kIO),
                         testing::PumpTypeName);

}  // namespace
}  // namespace lumo
