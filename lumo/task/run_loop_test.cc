#include "lumo/task/run_loop.h"

#include <atomic>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/testing/task_test_util.h"

namespace lumo {
namespace {

using testing::ScopedTaskThread;

// Ends the innermost running loop of `thread` after a few seconds, setting
// `*timed_out`, if a quit went astray: the test then fails instead of
// hanging.
void PostRescue(ScopedTaskThread& thread, bool* timed_out) {
  thread.runner()->PostDelayedTask(
      FROM_HERE,
      [&thread, timed_out] {
        *timed_out = true;
        static_cast<RunLoop::Delegate*>(thread.manager()->controller())->Quit();
      },
      absl::Seconds(3));
}

TEST(RunLoopTest, QuitBeforeRunMakesRunReturnAtOnce) {
  ScopedTaskThread thread;
  bool ran = false;
  thread.runner()->PostTask(FROM_HERE, [&] { ran = true; });
  RunLoop loop;
  // The loop is not running yet, so this only records the quit. Run() sees the record and returns
  // before it reaches the delegate, which leaves the posted task in the queue.
  loop.Quit();
  loop.Run();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(loop.is_running());
}

TEST(RunLoopTest, IsRunningOnlyInsideRun) {
  ScopedTaskThread thread;
  RunLoop loop;
  bool running_inside = false;
  thread.runner()->PostTask(FROM_HERE, [&] {
    running_inside = loop.is_running();
    loop.Quit();
  });
  EXPECT_FALSE(loop.is_running());
  loop.Run();
  EXPECT_TRUE(running_inside);
  EXPECT_FALSE(loop.is_running());
}

TEST(RunLoopTest, QuitFromAnotherThreadRunsAfterEarlierTasks) {
  for (EventPumpType type : {EventPumpType::kDefault, EventPumpType::kIO}) {
    ScopedTaskThread thread(type);
    RunLoop loop;
    std::vector<int> order;
    auto runner = thread.runner();
    std::thread other([&] {
      PlatformThread::Sleep(absl::Milliseconds(30));  // let Run() block
      for (int i = 0; i < 5; ++i) {
        runner->PostTask(FROM_HERE, [&order, i] { order.push_back(i); });
      }
      // From this thread the quit is itself posted, so it lines up behind tasks 0 to 4 and ahead
      // of 99. The loop ends when it runs, which is why 99 must not appear.
      loop.Quit();
      runner->PostTask(FROM_HERE, [&order] { order.push_back(99); });
    });
    loop.Run();
    other.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
}

TEST(RunLoopTest, QuitClosureOnLoopThreadQuitsAtOnce) {
  ScopedTaskThread thread;
  RunLoop loop;
  bool later_ran = false;
  std::function<void()> quit = loop.QuitClosure();
  thread.runner()->PostTask(FROM_HERE, [&] {
    // On the loop's thread the closure quits directly. Had it posted the quit instead, the task
    // queued below would have run first and set its flag.
    quit();
    quit();  // any number of times
  });
  thread.runner()->PostTask(FROM_HERE, [&] { later_ran = true; });
  loop.Run();
  EXPECT_FALSE(later_ran);
}

TEST(RunLoopTest, QuitClosureFromAnotherThreadHopsThroughTheRunner) {
  ScopedTaskThread thread(EventPumpType::kIO);
  RunLoop loop;
  std::function<void()> quit = loop.QuitClosure();
  // The closure is copied into the thread. It holds the runner strongly and the loop's state
  // weakly, so it can post without keeping the loop alive.
  std::thread other([quit] {
    PlatformThread::Sleep(absl::Milliseconds(20));
    quit();
  });
  loop.Run();
  other.join();
  EXPECT_FALSE(loop.is_running());
}

TEST(RunLoopTest, QuitClosureOutlivesTheLoop) {
  ScopedTaskThread thread;
  std::function<void()> quit;
  {
    // The state dies with its only copy at the end of this block, and from then on the closure's
    // weak pointer locks to null.
    RunLoop gone;
    quit = gone.QuitClosure();
  }
  quit();                                  // on the thread: nothing to quit
  // The no-op waits in the queue and is the first thing the new loop below runs. It must leave
  // that loop going so that the next task still runs.
  std::thread([quit] { quit(); }).join();  // posts a no-op
  RunLoop loop;
  bool ran = false;
  thread.runner()->PostTask(FROM_HERE, [&] { ran = true; });
  thread.runner()->PostTask(FROM_HERE, loop.QuitClosure());
  loop.Run();
  EXPECT_TRUE(ran) << "the stale quit must not end the new loop";
  // After the thread's queue is gone the closure's post fails silently.
  thread.Reset();
  std::thread([quit] { quit(); }).join();
}

TEST(RunLoopTest, NestedLoopReturnsToOuterLoop) {
  ScopedTaskThread thread;
  auto runner = thread.runner();
  RunLoop outer;
  std::vector<std::string> order;
  runner->PostTask(FROM_HERE, [&] {
    order.push_back("outer task");
    // The inner loop runs while the outer task is still on the stack, so tasks posted from here
    // are served by the inner loop until its quit at about 30 ms, after the delayed task at 10 ms.
    RunLoop inner;
    runner->PostTask(FROM_HERE, [&] { order.push_back("inner task"); });
    runner->PostDelayedTask(
        FROM_HERE, [&] { order.push_back("inner delayed"); },
        absl::Milliseconds(10));
    runner->PostDelayedTask(FROM_HERE, inner.QuitClosure(),
                            absl::Milliseconds(30));
    inner.Run();
    order.push_back("inner returned");
    // Repeats the immediate and delayed pattern to show that the outer loop still serves both
    // kinds after a nested run.
    runner->PostTask(FROM_HERE, [&] { order.push_back("after inner"); });
    runner->PostDelayedTask(
        FROM_HERE, [&] { order.push_back("outer delayed"); },
        absl::Milliseconds(10));
    runner->PostDelayedTask(FROM_HERE, outer.QuitClosure(),
                            absl::Milliseconds(30));
  });
  outer.Run();
  EXPECT_EQ(order, (std::vector<std::string>{"outer task", "inner task",
                                             "inner delayed", "inner returned",
                                             "after inner", "outer delayed"}));
}

TEST(RunLoopTest, QuittingOuterLoopFromNestedLoopEndsBoth) {
  ScopedTaskThread thread;
  auto runner = thread.runner();
  RunLoop outer;
  bool inner_returned = false;
  bool ran_after = false;
  runner->PostTask(FROM_HERE, [&] {
    RunLoop inner;
    runner->PostTask(FROM_HERE, [&] {
      outer.Quit();  // only recorded: the inner loop goes on
      runner->PostTask(FROM_HERE, inner.QuitClosure());
    });
    // When this returns, Run() finds that the outer loop was quit in the meantime and passes that
    // on to the delegate. The rest of this task still runs, but the task posted below does not.
    inner.Run();
    inner_returned = true;
    runner->PostTask(FROM_HERE, [&] { ran_after = true; });
  });
  outer.Run();
  EXPECT_TRUE(inner_returned);
  EXPECT_FALSE(ran_after);
}

TEST(RunLoopTest, CopySharesTheQuitTarget) {
  ScopedTaskThread thread;
  RunLoop loop;
  bool later_ran = false;
  thread.runner()->PostTask(FROM_HERE, [&] {
    // The copy is destroyed when this task ends, yet its quit reaches the running loop because
    // both share one state.
    RunLoop copy(loop);
    copy.Quit();
  });
  thread.runner()->PostTask(FROM_HERE, [&] { later_ran = true; });
  loop.Run();
  EXPECT_FALSE(later_ran);
}

// A copy is the same loop: whichever copy runs, a quit through any copy or
// any copy's quit closure ends it, and the loop outlives the copy it was
// made from.
TEST(RunLoopTest, CopiesShareTheWholeLoop) {
  enum class QuitBy { kCopyClosure, kCopyQuit, kSourceClosure };
  for (QuitBy quit_by :
       {QuitBy::kCopyClosure, QuitBy::kCopyQuit, QuitBy::kSourceClosure}) {
    SCOPED_TRACE(static_cast<int>(quit_by));
    ScopedTaskThread thread;
    auto loop = std::make_unique<RunLoop>();
    RunLoop copy(*loop);
    std::function<void()> source_closure = loop->QuitClosure();
    loop.reset();
    bool running_in_task = false;
    bool timed_out = false;
    thread.runner()->PostTask(FROM_HERE, [&] {
      running_in_task = copy.is_running();
      switch (quit_by) {
        case QuitBy::kCopyClosure:
          copy.QuitClosure()();
          break;
        case QuitBy::kCopyQuit:
          copy.Quit();
          break;
        case QuitBy::kSourceClosure:
          source_closure();
          break;
      }
    });
    PostRescue(thread, &timed_out);
    copy.Run();
    EXPECT_TRUE(running_in_task);
    EXPECT_FALSE(timed_out);
    EXPECT_FALSE(copy.is_running());
  }
}

// A copy run inside one of the loop's own tasks is the same loop nested in
// itself: when it returns, the outer run is still running, and the quit that
// ended the nested run ends the outer one too.
TEST(RunLoopTest, NestedRunOfACopyLeavesTheOuterRunQuittable) {
  ScopedTaskThread thread;
  auto runner = thread.runner();
  RunLoop loop;
  bool running_after_nested = false;
  bool timed_out = false;
  runner->PostTask(FROM_HERE, [&] {
    RunLoop copy(loop);
    runner->PostTask(FROM_HERE, [&] { copy.Quit(); });
    copy.Run();
    running_after_nested = loop.is_running();
    loop.Quit();
  });
  PostRescue(thread, &timed_out);
  loop.Run();
  EXPECT_TRUE(running_after_nested);
  EXPECT_FALSE(timed_out);
  EXPECT_FALSE(loop.is_running());
}

}  // namespace
}  // namespace lumo
