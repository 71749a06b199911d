/*
 * Lets a test thread hand work to an IO thread and block until it, or a completion callback, has
 * run. Both waits use a mutex, a condition variable and a predicate, so a result that arrives
 * before the wait starts is not missed.
 */
#include "lumo/net/testing/test_io_thread.h"

#include <chrono>
#include <memory>
#include <utility>

#include "absl/time/clock.h"
#include "lumo/base/source_location.h"
#include "lumo/net/net_errors.h"
#include "lumo/task/task_runner.h"

namespace lumo {
namespace testing {

namespace {

// Fractions of a millisecond are dropped: 1500 microseconds become 1 ms.
std::chrono::milliseconds ToChrono(absl::Duration d) {
  return std::chrono::milliseconds(absl::ToInt64Milliseconds(d));
}

}  // namespace

TestIOThread::TestIOThread(const std::string& name)
    : thread_(name, EventPumpType::kIO) {
  thread_.Start();
  thread_.WaitUntilStarted();
}

TestIOThread::~TestIOThread() { thread_.Stop(); }

// Must not be called on the IO thread itself: the posted task could not run while its own thread
// waits here.
bool TestIOThread::Run(std::function<void()> task) {
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared with the posted task, because after a timeout the task may still run and touch this
  // state when Run has already returned.
  auto done = std::make_shared<Done>();
  bool posted = thread_.GetTaskRunner()->PostTask(
      LUMO_FROM_HERE, [task = std::move(task), done]() {
        task();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
      });
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(done->mutex);
  return done->cv.wait_for(lock, ToChrono(kTestTimeout),
                           [&] { return done->done; });
}

void TestIOThread::PostDelayed(std::function<void()> task,
                               absl::Duration delay) {
  thread_.GetTaskRunner()->PostDelayedTask(
      LUMO_FROM_HERE, [task = std::move(task)]() { task(); }, delay);
}

CompletionOnceCallback TestCompletionCallback::callback() {
  return [this](int result) {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(result);
    ++run_count_;
    // Notifying under the lock keeps a woken waiter from returning before cv_ has been used.
    cv_.notify_all();
  };
}

int TestCompletionCallback::WaitForResult(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!cv_.wait_for(lock, ToChrono(timeout),
                    [&] { return !results_.empty(); })) {
    // Nothing is consumed on a timeout, so a result that comes late goes to the next wait.
    return kTimedOut;
  }
  int result = results_.front();
  // Results leave in arrival order: after callbacks with 5 and 0, the first wait gives 5 and the
  // second 0. run_count_ does not go down.
  results_.pop_front();
  return result;
}

int TestCompletionCallback::GetResult(int rv) {
  return rv == ERR_IO_PENDING ? WaitForResult() : rv;
}

int TestCompletionCallback::run_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_count_;
}

void SleepFor(absl::Duration duration) { absl::SleepFor(duration); }

}  // namespace testing
}  // namespace lumo
