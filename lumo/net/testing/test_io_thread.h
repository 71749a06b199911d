#ifndef LUMO_NET_TESTING_TEST_IO_THREAD_H_
#define LUMO_NET_TESTING_TEST_IO_THREAD_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "absl/time/time.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/task/run_loop_thread.h"

namespace lumo {
namespace testing {

// How long a test waits for anything that happens on an IO thread before it
// gives up. Generous: tests run under sanitizers on loaded machines.
inline constexpr absl::Duration kTestTimeout = absl::Seconds(90);

// A started kIO RunLoopThread on which a test creates, drives and destroys
// its network objects, while the test body waits on the main thread.
class TestIOThread {
 public:
  explicit TestIOThread(const std::string& name = "net-test-io");
  TestIOThread(const TestIOThread&) = delete;
  TestIOThread& operator=(const TestIOThread&) = delete;
  ~TestIOThread();

  // Runs `task` on the IO thread and returns when it has run. Returns false
  // when it did not run within kTestTimeout.
  bool Run(std::function<void()> task);

  // Runs `task` on the IO thread after `delay` without waiting for it.
  void PostDelayed(std::function<void()> task, absl::Duration delay);

  RunLoopThread& thread() { return thread_; }

 private:
  RunLoopThread thread_;
};

// Records the results of completion callbacks run on another thread, so the
// test thread can wait for them.
class TestCompletionCallback {
 public:
  TestCompletionCallback() = default;
  TestCompletionCallback(const TestCompletionCallback&) = delete;
  TestCompletionCallback& operator=(const TestCompletionCallback&) = delete;

  // The result a wait gives when no callback ran in time.
  static constexpr int kTimedOut = -100000;

  // A callback that records its result. Every callback made here reports to
  // this object; it must outlive them all, or they must never run.
  CompletionOnceCallback callback();

  // Waits for the next result not yet returned by a wait.
  int WaitForResult(absl::Duration timeout = kTestTimeout);
  // `rv` itself unless it is ERR_IO_PENDING, then WaitForResult().
  int GetResult(int rv);

  // How many callbacks have run so far.
  int run_count() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<int> results_;
  int run_count_ = 0;
};

// Sleeps the calling thread (a test's main thread).
void SleepFor(absl::Duration duration);

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_TEST_IO_THREAD_H_
