/*
 * Checks binding, detaching and moving by asking one checker from the test thread and from a
 * second thread, which is joined before its answer is read.
 */
#include "lumo/task/thread_checker.h"

#include <thread>

#include "gtest/gtest.h"

namespace lumo {
namespace {

TEST(ThreadCheckerTest, BoundToConstructingThread) {
  ThreadChecker checker;
  EXPECT_TRUE(checker.IsCalledOnValidThread());
  bool elsewhere = true;
  std::thread([&] { elsewhere = checker.IsCalledOnValidThread(); }).join();
  EXPECT_FALSE(elsewhere);
}

TEST(ThreadCheckerTest, DetachedCheckerBindsToFirstAsker) {
  ThreadChecker checker;
  checker.DetachFromThread();
  bool first = false;
  std::thread([&] { first = checker.IsCalledOnValidThread(); }).join();
  EXPECT_TRUE(first);
  // The second thread has ended, but its id stays stored, so even the constructing thread is now
  // refused.
  EXPECT_FALSE(checker.IsCalledOnValidThread());
}

TEST(ThreadCheckerTest, MoveTakesThreadAndDetachesSource) {
  ThreadChecker source;
  source.DetachFromThread();
  ThreadChecker moved(std::move(source));  // binds the source here first
  EXPECT_TRUE(moved.IsCalledOnValidThread());
  bool moved_elsewhere = true;
  bool source_elsewhere = false;
  std::thread([&] {
    moved_elsewhere = moved.IsCalledOnValidThread();
    source_elsewhere = source.IsCalledOnValidThread();  // detached: binds
  }).join();
  EXPECT_FALSE(moved_elsewhere);
  EXPECT_TRUE(source_elsewhere);

  ThreadChecker assigned;
  // The temporary is built on the second thread, so the assignment replaces the test thread's id
  // with that one.
  std::thread([&] { assigned = ThreadChecker(); }).join();
  EXPECT_FALSE(assigned.IsCalledOnValidThread());
}

}  // namespace
}  // namespace lumo
