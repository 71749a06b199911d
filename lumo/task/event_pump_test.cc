#include "lumo/task/event_pump.h"

#include <uv.h>

#include <atomic>
#include <thread>

#include "absl/time/clock.h"
#include "gtest/gtest.h"
#include "lumo/task/current_thread.h"
#include "lumo/task/event.h"
#include "lumo/task/event_pump_default.h"
#include "lumo/task/event_pump_io_libuv.h"
#include "lumo/task/event_pump_io_select.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace lumo {
namespace {

using testing::ScopedTaskThread;

class EventPumpTypesTest : public ::testing::TestWithParam<EventPumpType> {};

TEST_P(EventPumpTypesTest, PostFromAnotherThreadWakesSleepingPump) {
  ScopedTaskThread thread(GetParam());
  RunLoop loop;
  auto runner = thread.runner();
  std::atomic<bool> ran_on_pump_thread{false};
  // Taken on the test thread, which is the one that enters Run() below; the posted task compares
  // its own id with this one.
  const unsigned int pump_thread = PlatformThread::GetCurrentId();
  std::thread poster([&] {
    // Give the pump time to block without a deadline first.
    PlatformThread::Sleep(absl::Milliseconds(100));
    runner->PostTask(FROM_HERE, [&] {
      ran_on_pump_thread = PlatformThread::GetCurrentId() == pump_thread;
    });
    // Posted second, so the flag above is already written when the loop ends.
    runner->PostTask(FROM_HERE, loop.QuitClosure());
  });
  loop.Run();
  // Run() can return while the poster is still leaving PostTask, which uses the captured locals,
  // and destroying a joinable std::thread would terminate the process.
  poster.join();
  EXPECT_TRUE(ran_on_pump_thread);
}

TEST_P(EventPumpTypesTest, DelayedTaskWakesPumpAtItsTime) {
  ScopedTaskThread thread(GetParam());
  RunLoop loop;
  absl::Time start = absl::Now();
  absl::Duration fired_after;
  thread.runner()->PostDelayedTask(
      FROM_HERE,
      [&] {
        fired_after = absl::Now() - start;
        loop.Quit();
      },
      absl::Milliseconds(50));
  loop.Run();
  // The start is read before the post, so the wait should be at least 50 ms; one millisecond is
  // allowed for clock rounding.
  EXPECT_GE(fired_after, absl::Milliseconds(49));
}

// The sleep before a delayed task is measured from the clock after the task
// that ran just before it, not from the start of that task.
TEST_P(EventPumpTypesTest, SlowTaskDoesNotDelayTheNextDelayedTask) {
  ScopedTaskThread thread(GetParam());
  RunLoop loop;
  // Timeline: the slow task is due at 20 ms, sleeps 200 ms and ends near 220 ms, when the other
  // task (due at 200 ms) is already late and should run at once. A wait of 180 ms worked out at 20
  // ms but begun at 220 ms would fire near 400 ms, well over the 100 ms limit checked below.
  constexpr absl::Duration kDelay = absl::Milliseconds(200);
  absl::Time slow_task_end;
  absl::Time fired_at;
  thread.runner()->PostDelayedTask(
      FROM_HERE,
      [&] {
        fired_at = absl::Now();
        loop.Quit();
      },
      kDelay);
  // Delayed too, so that the pump has slept (and used up the posts'
  // wake-ups) before the slow task runs.
  thread.runner()->PostDelayedTask(
      FROM_HERE,
      [&] {
        PlatformThread::Sleep(kDelay);
        slow_task_end = absl::Now();
      },
      kDelay / 10);
  loop.Run();
  // Due when the slow task ends; a sleep measured from the slow task's start
  // would add the whole delay again.
  EXPECT_LT(fired_at - slow_task_end, kDelay / 2);
}

TEST_P(EventPumpTypesTest, PastRunTimeRunsWithoutWaiting) {
  ScopedTaskThread thread(GetParam());
  RunLoop loop;
  bool ran = false;
  // The negative delay puts the run time 100 ms in the past, so the pump has to treat the task as
  // due and not as something to wait for.
  thread.runner()->PostDelayedTask(
      FROM_HERE,
      [&] {
        ran = true;
        loop.Quit();
      },
      absl::Milliseconds(-100));
  loop.Run();
  EXPECT_TRUE(ran);
}

TEST_P(EventPumpTypesTest, QuitFromTaskReturnsWithoutSleeping) {
  ScopedTaskThread thread(GetParam());
  RunLoop loop;
  bool after_quit_ran = false;
  // On the loop's own thread Quit() acts when this task returns, so the second task, though
  // already queued, must stay unrun.
  thread.runner()->PostTask(FROM_HERE, [&] { loop.Quit(); });
  thread.runner()->PostTask(FROM_HERE, [&] { after_quit_ran = true; });
  loop.Run();  // would block forever if the pump slept after the quit
  EXPECT_FALSE(after_quit_ran);
}

INSTANTIATE_TEST_SUITE_P(AllPumps, EventPumpTypesTest,
                         ::testing::Values(EventPumpType::kDefault,
                                           EventPumpType::kIO),
                         testing::PumpTypeName);

// Drives a pump directly: wakes itself several times during the first pass,
// then expects the pump to come back at once and quits it.
class WakeUpDelegate : public EventPump::Delegate {
 public:
  explicit WakeUpDelegate(EventPump* pump) : pump_(pump) {}
  NextWorkInfo DoWork() override {
    ++calls;
    if (calls == 1) {
      for (int i = 0; i < 3; ++i) pump_->WakeUpForWork();
    } else {
      pump_->Quit();
    }
    // The infinite duration gives the pump no deadline to return for, so only the signal left by
    // the first pass can bring about the second.
    return {absl::InfiniteDuration(), absl::ZeroDuration()};
  }
  bool DoIdleWork() override { return false; }
  void BeforeWait() override { ++waits; }
  int calls = 0;
  int waits = 0;

 private:
  // Not owned; the pump must outlive the delegate.
  EventPump* pump_;
};

// Three wake-ups arrive while the pump is inside DoWork. They must leave a signal behind, so that
// the next wait ends at once and the second pass can quit: two calls in all.
TEST(EventPumpTest, WakeUpsWhileBusyLeaveOnePendingSignal) {
  for (EventPumpType type : {EventPumpType::kDefault, EventPumpType::kIO}) {
    std::unique_ptr<EventPump> pump = EventPump::Create(type);
    WakeUpDelegate delegate(pump.get());
    std::atomic<bool> done{false};
    std::atomic<bool> rescued{false};
    // Turns a hang into a failure: after 2000 sleeps of 10 ms, about 20 seconds, it wakes the pump
    // itself and records that it had to. It stops early once done is set.
    std::thread watchdog([&] {
      for (int i = 0; i < 2000 && !done; ++i) {
        PlatformThread::Sleep(absl::Milliseconds(10));
      }
      if (!done) {
        rescued = true;
        pump->WakeUpForWork();
      }
    });
    pump->Run(&delegate);
    done = true;
    watchdog.join();
    EXPECT_FALSE(rescued);
    EXPECT_EQ(delegate.calls, 2);
    // The default pump waits once, between the two passes; the second pass quits before another
    // wait.
    EXPECT_EQ(delegate.waits, type == EventPumpType::kDefault ? 1 : 0)
        << "only the default pump calls BeforeWait";
  }
}

TEST(EventPumpTest, IOPumpServesLibuvEventsWhileWaiting) {
  ScopedTaskThread thread(EventPumpType::kIO);
  RunLoop loop;
  struct TimerState {
    uv_timer_t timer;
    RunLoop* loop;
    int fired = 0;
  } state;
  state.loop = &loop;
  thread.runner()->PostTask(FROM_HERE, [&] {
    uv_timer_init(CurrentIOThread::Get().GetUVLoop(), &state.timer);
    // libuv takes a plain function pointer, so the callback cannot capture anything and finds its
    // state through the handle's data field.
    state.timer.data = &state;
    uv_timer_start(
        &state.timer,
        [](uv_timer_t* timer) {
          auto* s = static_cast<TimerState*>(timer->data);
          // The timer fires after about 5, 10 and 15 ms. Stopping it on the third call keeps the
          // count at 3, and the quit comes from a libuv callback, not from a task, so the pump
          // must notice it there too.
          if (++s->fired == 3) {
            uv_timer_stop(timer);
            s->loop->Quit();
          }
        },
        5, 5);
  });
  loop.Run();
  EXPECT_EQ(state.fired, 3);
  // uv_close only starts the close; libuv still uses the handle until a later loop iteration. The
  // short run below completes it before the state leaves the stack.
  uv_close(reinterpret_cast<uv_handle_t*>(&state.timer), nullptr);
  thread.RunFor(absl::Milliseconds(20));
}

TEST(EventPumpTest, IOPumpWakeUpFromAnotherThreadWhileBlockedInLibuv) {
  ScopedTaskThread thread(EventPumpType::kIO);
  auto runner = thread.runner();
  // The pump blocks in uv_run with only its own async handle active, so
  // only uv_async_send can end the wait.
  for (int round = 0; round < 20; ++round) {
    // Each round needs a new loop because a quit is never cleared: running the same one again
    // would return at once. The pump itself is reused, so a wake-up left over or lost in one round
    // would affect the next.
    RunLoop loop;
    std::thread poster([&] {
      PlatformThread::Sleep(absl::Milliseconds(5));
      runner->PostTask(FROM_HERE, loop.QuitClosure());
    });
    loop.Run();
    poster.join();
  }
}

TEST(EventPumpTest, SelectPumpRunReturnsAtOnce) {
  auto manager = internal::ThreadTaskManagerImpl::CreateUnbound();
  manager->Init();
  manager->BindToCurrentThreadWithEventPump(
      std::make_unique<EventPumpIOSelect>());
  EXPECT_TRUE(manager->IsType(EventPumpType::kIO));
  bool ran = false;
  manager->GetTaskRunner()->PostTask(FROM_HERE, [&] { ran = true; });
  // Built after the binding, since the constructor looks up the thread's delegate once and keeps
  // it. No quit is posted: Run() has to come back by itself, with the task still queued.
  RunLoop loop;
  loop.Run();
  EXPECT_FALSE(ran);
}

TEST(EventPumpTest, CreateMakesTheNamedPump) {
  EXPECT_EQ(EventPump::Create(EventPumpType::kDefault)->GetType(),
            EventPumpType::kDefault);
  std::unique_ptr<EventPump> io = EventPump::Create(EventPumpType::kIO);
  // Fatal on failure, so the static_cast below is reached only with a pump of the right type.
  ASSERT_NE(dynamic_cast<EventPumpIOLibUV*>(io.get()), nullptr);
  EXPECT_EQ(static_cast<EventPumpIOLibUV*>(io.get())->GetUVLoop()->data,
            io.get());
}

}  // namespace
}  // namespace lumo
