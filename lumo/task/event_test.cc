/*
 * Checks how an Event keeps, consumes and hands over its signal under both reset policies, and how
 * its timed waits end. The first tests work on one thread; the later ones signal from or wait on
 * other threads and join them before the event is destroyed. Lower time bounds sit a few
 * milliseconds under the nominal wait to allow for clock granularity.
 */
#include "lumo/task/event.h"

#include <atomic>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "gtest/gtest.h"

namespace lumo {
namespace {

using Policy = Event::ResetPolicy;
using State = Event::InitState;

TEST(EventTest, InitialStateAndResetPolicy) {
  struct Case {
    Policy policy;
    State state;
    bool signaled_after_wait;
  };
  const Case cases[] = {
      {Policy::kAutomatic, State::kSignaled, false},
      {Policy::kManual, State::kSignaled, true},
  };
  for (const Case& c : cases) {
    Event event(c.policy, c.state);
    EXPECT_TRUE(event.IsSignaled());
    EXPECT_TRUE(event.IsSignaled()) << "IsSignaled must not consume";
    // Returns at once because the event starts signaled. An automatic event is consumed by this
    // wait, a manual one stays signaled until Reset().
    event.Wait();
    EXPECT_EQ(event.IsSignaled(), c.signaled_after_wait);
    event.Reset();
    EXPECT_FALSE(event.IsSignaled());
  }
  Event defaults;
  EXPECT_FALSE(defaults.IsSignaled());
}

TEST(EventTest, TimedWaitTimesOutWhenUnsignaled) {
  Event event;
  absl::Time start = absl::Now();
  EXPECT_FALSE(event.WaitWithTimeout(absl::Milliseconds(50)));
  EXPECT_GE(absl::Now() - start, absl::Milliseconds(45));
  // A zero timeout is a poll: false while unsignaled, true after Signal(), and a successful poll
  // consumes the automatic event like any other wait.
  EXPECT_FALSE(event.WaitWithTimeout(absl::ZeroDuration()));
  event.Signal();
  EXPECT_TRUE(event.WaitWithTimeout(absl::ZeroDuration()));
  EXPECT_FALSE(event.IsSignaled());
}

TEST(EventTest, SignalFromAnotherThreadEndsTimedWait) {
  Event event;
  std::thread signaler([&] {
    absl::SleepFor(absl::Milliseconds(20));
    event.Signal();
  });
  EXPECT_TRUE(event.WaitWithTimeout(absl::Seconds(30)));
  signaler.join();
}

TEST(EventTest, HugeTimeoutWaitsForTheSignal) {
  // A thousand years is finite but exceeds what a signed 64-bit nanosecond count holds (about 292
  // years). An overflowing conversion could make the wait look expired, so the elapsed time is
  // checked as well as the result.
  for (absl::Duration timeout :
       {absl::InfiniteDuration(), absl::Hours(24 * 365 * 1000)}) {
    Event event;
    std::thread signaler([&] {
      absl::SleepFor(absl::Milliseconds(30));
      event.Signal();
    });
    absl::Time start = absl::Now();
    EXPECT_TRUE(event.WaitWithTimeout(timeout));
    EXPECT_GE(absl::Now() - start, absl::Milliseconds(25));
    signaler.join();
  }
}

TEST(EventTest, AutomaticResetReleasesOneWaiterPerSignal) {
  Event event;
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (event.WaitWithTimeout(absl::Seconds(2))) ++released;
    });
  }
  absl::SleepFor(absl::Milliseconds(50));
  // One signal for two waiters: one returns true, the other runs out its two seconds and returns
  // false, so the count is 1.
  event.Signal();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 1);
}

TEST(EventTest, ManualResetReleasesEveryWaiter) {
  Event event(Policy::kManual, State::kNotSignaled);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      event.Wait();
      ++released;
    });
  }
  // No sleep is needed first: the event stays signaled, so a thread that reaches Wait() late
  // passes as well.
  event.Signal();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(released, 4);
}

}  // namespace
}  // namespace lumo
