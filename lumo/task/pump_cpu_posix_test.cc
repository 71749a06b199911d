// What a task thread costs in CPU while it waits: measured with the calling
// thread's CPU clock, so other load on the machine does not count.

#include <time.h>

#include <thread>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/task/event.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/timer.h"

namespace lumo {
namespace {

using testing::ScopedTaskThread;

absl::Duration ThreadCpuTime() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return absl::DurationFromTimespec(now);
}

// The share of `wall` that the calling thread spent on a CPU since `cpu`.
double CpuShareSince(absl::Duration cpu, absl::Duration wall) {
  return absl::FDivDuration(ThreadCpuTime() - cpu, wall);
}

class PumpCpuTest : public ::testing::TestWithParam<EventPumpType> {};

// A repeating timer whose period is not a whole number of milliseconds: the
// pump sleeps until each run instead of polling for the fraction.
TEST_P(PumpCpuTest, FractionalMillisecondTimerSleepsBetweenRuns) {
  ScopedTaskThread thread(GetParam());
  RepeatingTimer timer;
  int runs = 0;
  timer.Start(FROM_HERE, absl::Microseconds(1500), [&] { ++runs; });
  const absl::Duration cpu = ThreadCpuTime();
  const absl::Time start = absl::Now();
  thread.RunFor(absl::Seconds(1));
  const double share = CpuShareSince(cpu, absl::Now() - start);
  EXPECT_GT(runs, 100);
  EXPECT_LT(share, 0.25) << runs << " runs";
}

// A poster stalled between taking its place in the list and linking its task
// (preempted, for example) leaves the owner seeing work it cannot take yet:
// the owner backs off instead of spinning until the link appears.
TEST_P(PumpCpuTest, StalledPosterDoesNotMakeTheOwnerSpin) {
  constexpr absl::Duration kStall = absl::Milliseconds(300);
  ScopedTaskThread thread(GetParam());
  auto runner = thread.runner();
  auto* raw_runner =
      static_cast<internal::TaskQueue::TaskRunner*>(runner.get());
  RunLoop loop;
  int ran = 0;
  auto count = [&] {
    if (++ran == 2) loop.Quit();
  };
  std::thread poster([&] {
    raw_runner->PostStalledForTesting(
        FROM_HERE, count, [&](internal::IncomingTaskQueue::PushStage stage) {
          if (stage != internal::IncomingTaskQueue::PushStage::kAfterExchange)
            return;
          // Behind the stalled task: wakes the owner, which then finds the
          // list busy until the stall ends.
          runner->PostTask(FROM_HERE, count);
          PlatformThread::Sleep(kStall);
        });
  });
  const absl::Duration cpu = ThreadCpuTime();
  const absl::Time start = absl::Now();
  loop.Run();
  const absl::Duration wall = absl::Now() - start;
  const double share = CpuShareSince(cpu, wall);
  poster.join();
  EXPECT_EQ(ran, 2);
  EXPECT_GE(wall, kStall - absl::Milliseconds(100));
  EXPECT_LT(share, 0.4);
}

INSTANTIATE_TEST_SUITE_P(Pumps, PumpCpuTest,
                         ::testing::Values(EventPumpType::kDefault,
                                           EventPumpType::kIO),
                         testing::PumpTypeName);

}  // namespace
}  // namespace lumo
