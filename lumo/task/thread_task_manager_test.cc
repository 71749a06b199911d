/*
 * Exercises a task manager on the test's own thread, mostly with a pump that records each DoWork()
 * report instead of sleeping. A test binds the manager, posts tasks and runs a RunLoop, which
 * reaches the pump through the controller. The recording pump returns as soon as no task is ready,
 * so these tests need no quit closure and never wait for a real delay. Destroying the manager at
 * the end of each scope clears the thread's slots for the next test.
 */
#include "lumo/task/thread_task_manager.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/task/current_thread.h"
#include "lumo/task/event_pump_io_libuv.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/testing/task_test_util.h"
#include "lumo/task/thread_task_manager_impl.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {
namespace {

using internal::ThreadTaskManagerImpl;
using testing::ScopedTaskThread;

// A pump that records what DoWork() reports and stops once no immediate
// work is left, without sleeping.
class RecordingPump : public EventPump {
 public:
  void Run(Delegate* delegate) override {
    quit_ = false;
    for (;;) {
      Delegate::NextWorkInfo info = delegate->DoWork();
      reports.push_back(info.next_run_time);
      nows.push_back(info.recent_now);
      // Zero means that more work is ready now. A future run time and infinity both mean a real
      // pump would sleep, so both end the loop.
      if (quit_ || info.next_run_time != absl::ZeroDuration()) break;
    }
  }
  void WakeUpForWork() override { ++wake_ups; }
  void Quit() override { quit_ = true; }
  EventPumpType GetType() override { return EventPumpType::kDefault; }

  std::vector<absl::Duration> reports;
  std::vector<absl::Duration> nows;
  // Atomic because posts from other threads can wake the pump while the test thread owns it.
  std::atomic<int> wake_ups{0};

 private:
  bool quit_ = false;
};

// The manager starts with a queue but no thread, so tasks can be posted before Bind() ties it to
// the caller.
struct BoundManager {
  BoundManager() : manager(ThreadTaskManagerImpl::CreateUnbound()) {
    manager->Init();
  }
  RecordingPump* Bind() {
    auto owned = std::make_unique<RecordingPump>();
    // The manager takes ownership of the pump, so this pointer is good only while the manager
    // lives.
    RecordingPump* raw = owned.get();
    manager->BindToCurrentThreadWithEventPump(std::move(owned));
    return raw;
  }
  std::shared_ptr<ThreadTaskManagerImpl> manager;
};

TEST(ThreadTaskManagerTest, TasksPostedBeforeBindingRunAfterIt) {
  std::shared_ptr<ThreadTaskManager> manager = CreateUnboundThreadTaskManager();
  std::vector<int> order;
  auto runner = manager->GetTaskRunner();
  ASSERT_TRUE(runner);
  EXPECT_EQ(runner, manager->GetTaskRunnerForCurrentTask());
  for (int i = 0; i < 3; ++i) {
    runner->PostTask(FROM_HERE, [&order, i] { order.push_back(i); });
  }
  EXPECT_FALSE(CurrentThread::IsSet());
  manager->BindToCurrentThreadWithEventPump(
      EventPump::Create(EventPumpType::kDefault));
  EXPECT_TRUE(CurrentThread::IsSet());
  EXPECT_TRUE(CurrentThread::Get().IsBoundToCurrentThread());
  RunLoop loop;
  runner->PostTask(FROM_HERE, [&order] { order.push_back(3); });
  // Posted behind the other four tasks, so all of them have run by the time the loop quits.
  runner->PostTask(FROM_HERE, loop.QuitClosure());
  loop.Run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // The test still holds the runner, and that must not keep the manager or its thread
  // registrations alive.
  manager.reset();
  EXPECT_FALSE(CurrentThread::IsSet());
  EXPECT_FALSE(ThreadTaskRunnerHandle::IsSet());
}

TEST(ThreadTaskManagerTest, PostsWakeThePumpWhenItMayBeAsleep) {
  BoundManager bound;
  RecordingPump* pump = bound.Bind();
  EXPECT_EQ(pump->wake_ups, 1) << "binding wakes the pump";
  auto runner = bound.manager->GetTaskRunner();
  // The pump has not looked for work since that wake-up, so it cannot be
  // asleep: posts need no wake-up of their own.
  runner->PostTask(FROM_HERE, [] {});
  // Joining makes sure the post is complete before the wake-ups are counted.
  std::thread([&] { runner->PostTask(FROM_HERE, [] {}); }).join();
  EXPECT_EQ(pump->wake_ups, 1);
  RunLoop().Run();  // drains both, then finds nothing: it would sleep now
  std::thread([&] { runner->PostTask(FROM_HERE, [] {}); }).join();
  EXPECT_EQ(pump->wake_ups, 2);
  // Woken already: the next post leaves the pump alone.
  std::thread([&] { runner->PostTask(FROM_HERE, [] {}); }).join();
  EXPECT_EQ(pump->wake_ups, 2);
  RunLoop().Run();
  // A delayed post on the owner thread changes the next wake-up time.
  runner->PostDelayedTask(
      FROM_HERE, [] {}, absl::Seconds(1));
  // The three wake-ups are the bind, the first post after the pump went idle, and this delayed
  // post.
  EXPECT_EQ(pump->wake_ups, 3);
}

TEST(ThreadTaskManagerTest, BatchSizeSetsTasksPerDoWork) {
  struct Case {
    int batch_size;
    // With a batch of 3 the passes run 3, 3, 3 and 1 tasks, which makes 4 calls. With 10, the
    // single pass stops at its limit, then finds the queue empty and reports that itself, so no
    // extra call follows.
    size_t do_work_calls;  // for ten queued tasks
  };
  const Case cases[] = {
      {1, 10},
      {3, 4},
      {10, 1},
      {100, 1},
      // Sizes below 1 are taken as 1.
      {0, 10},
      {-4, 10},
  };
  for (const Case& c : cases) {
    BoundManager bound;
    RecordingPump* pump = bound.Bind();
    bound.manager->SetWorkBatchSize(c.batch_size);
    int ran = 0;
    for (int i = 0; i < 10; ++i) {
      bound.manager->GetTaskRunner()->PostTask(FROM_HERE, [&] { ++ran; });
    }
    RunLoop().Run();
    EXPECT_EQ(ran, 10) << "batch " << c.batch_size;
    ASSERT_EQ(pump->reports.size(), c.do_work_calls)
        << "batch " << c.batch_size;
    // While tasks remain, a pass must report zero, or the pump would go to sleep with work
    // waiting. Just the last pass sees an empty queue.
    for (size_t i = 0; i + 1 < pump->reports.size(); ++i) {
      EXPECT_EQ(pump->reports[i], absl::ZeroDuration());
    }
    EXPECT_EQ(pump->reports.back(), absl::InfiniteDuration());
  }
}

TEST(ThreadTaskManagerTest, DoWorkReportsNextDelayedRunTime) {
  BoundManager bound;
  RecordingPump* pump = bound.Bind();
  // The post happens between the two clock readings, so its run time must lie between them once 10
  // seconds are added to each. The exact reading taken by the queue is not visible here.
  absl::Duration before = internal::SchedulingClockNow();
  bound.manager->GetTaskRunner()->PostDelayedTask(
      FROM_HERE, [] {}, absl::Seconds(10));
  absl::Duration after = internal::SchedulingClockNow();
  RunLoop().Run();
  // The first report is a future time, so the pump stops after one pass. The delayed task never
  // runs and dies with the manager.
  ASSERT_EQ(pump->reports.size(), 1u);
  EXPECT_GE(pump->reports[0], before + absl::Seconds(10));
  EXPECT_LE(pump->reports[0], after + absl::Seconds(10));
}

// A pass of immediate tasks does not read the clock up front when nothing
// delayed waits; a delayed task that the pass itself posts must still be
// reported, measured from a real reading of the clock.
TEST(ThreadTaskManagerTest, DoWorkReportsADelayedTaskItsOwnPassPosted) {
  // The two sizes leave the batch loop in different ways: with 1 the limit ends it, with 10 a
  // second selection finds nothing due. Both must then notice the new delayed task and read the
  // clock.
  for (int batch_size : {1, 10}) {
    BoundManager bound;
    RecordingPump* pump = bound.Bind();
    bound.manager->SetWorkBatchSize(batch_size);
    auto runner = bound.manager->GetTaskRunner();
    absl::Duration before, after;
    runner->PostTask(FROM_HERE, [&] {
      before = internal::SchedulingClockNow();
      runner->PostDelayedTask(
          FROM_HERE, [] {}, absl::Seconds(10));
      after = internal::SchedulingClockNow();
    });
    RunLoop().Run();
    ASSERT_EQ(pump->reports.size(), 1u) << "batch " << batch_size;
    EXPECT_GE(pump->reports[0], before + absl::Seconds(10));
    EXPECT_LE(pump->reports[0], after + absl::Seconds(10));
    // The reported time must be a reading made after the task began, not the zero that the pass
    // started with.
    EXPECT_GE(pump->nows[0], before);
    EXPECT_LE(pump->nows[0], internal::SchedulingClockNow());
  }
}

TEST(ThreadTaskManagerTest, QuitStopsTheBatchAfterTheRunningTask) {
  BoundManager bound;
  RecordingPump* pump = bound.Bind();
  // Large enough for all three tasks to fit in one pass, so only the quit check can keep the third
  // from running.
  bound.manager->SetWorkBatchSize(10);
  std::vector<int> ran;
  RunLoop loop;
  auto runner = bound.manager->GetTaskRunner();
  runner->PostTask(FROM_HERE, [&] { ran.push_back(1); });
  runner->PostTask(FROM_HERE, [&] {
    loop.Quit();
    ran.push_back(2);  // the quitting task completes
  });
  runner->PostTask(FROM_HERE, [&] { ran.push_back(3); });
  loop.Run();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  ASSERT_EQ(pump->reports.size(), 1u);
  // The third task is still queued, yet a pass that was quit reports infinity and not zero.
  EXPECT_EQ(pump->reports[0], absl::InfiniteDuration());
}

TEST(ThreadTaskManagerTest, ObserversAreAcceptedButNeverCalled) {
  struct CountingObserver : TaskObserver {
    void WillProcessTask(const SourceLocation&) override { ++calls; }
    void DidProcessTask(const SourceLocation&) override { ++calls; }
    int calls = 0;
  } observer;
  // Declared after the observer, so the manager is gone before the observer whose address it was
  // given.
  ScopedTaskThread thread;
  thread.manager()->AddTaskObserver(&observer);
  thread.runner()->PostTask(FROM_HERE, [] {});
  thread.RunUntilIdle();
  thread.manager()->RemoveTaskObserver(&observer);
  EXPECT_EQ(observer.calls, 0);
}

TEST(ThreadTaskManagerTest, PumpTypeAndCurrentIOThread) {
  struct Case {
    EventPumpType type;
    bool is_io;
  };
  for (Case c :
       {Case{EventPumpType::kDefault, false}, Case{EventPumpType::kIO, true}}) {
    // In the second round this also checks that destroying the previous thread object left nothing
    // registered.
    EXPECT_FALSE(CurrentIOThread::IsSet());
    ScopedTaskThread thread(c.type);
    EXPECT_EQ(thread.manager()->IsType(EventPumpType::kDefault), !c.is_io);
    EXPECT_EQ(thread.manager()->IsType(EventPumpType::kIO), c.is_io);
    EXPECT_EQ(CurrentIOThread::IsSet(), c.is_io);
    if (c.is_io) {
      uv_loop_t* loop = CurrentIOThread::Get().GetUVLoop();
      ASSERT_NE(loop, nullptr);
      EXPECT_EQ(loop, thread.manager()->GetUVLoop());
      // The loop's data pointer leads back to the pump that owns the loop.
      EXPECT_EQ(loop->data, thread.manager()->GetEventPumpLibUV());
      EXPECT_TRUE(CurrentIOThread::Get().IsBoundToCurrentThread());
    }
  }
  EXPECT_FALSE(CurrentIOThread::IsSet());
  // A value that matches no pump type gives null, not a default pump.
  EXPECT_EQ(EventPump::Create(static_cast<EventPumpType>(7)), nullptr);
}

TEST(ThreadTaskManagerTest, DestroyingControllerClearsDelegateSlot) {
  {
    ScopedTaskThread thread;
    RunLoop loop;
    bool ran = false;
    thread.runner()->PostTask(FROM_HERE, [&] { ran = true; });
    thread.runner()->PostTask(FROM_HERE, loop.QuitClosure());
    loop.Run();
    EXPECT_TRUE(ran);
  }
  // If the destroyed controller were still registered as the delegate, running this loop would
  // call into freed memory.
  RunLoop orphan;  // no delegate and no runner any more
  orphan.Run();    // returns at once
  EXPECT_FALSE(orphan.is_running());
}

}  // namespace
}  // namespace lumo
