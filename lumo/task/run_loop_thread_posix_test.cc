// POSIX only: it lowers RLIMIT_NOFILE, and Windows has no per-process
// handle limit to lower.
//
// RunLoopThread at the process's descriptor limit: an IO thread whose libuv
// loop cannot be set up must fail to start instead of running on it.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "gtest/gtest.h"
#include "lumo/task/event.h"
#include "lumo/task/event_pump_io_libuv.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace lumo {
namespace {

// Lowers the descriptor limit and fills every free descriptor below it but
// `spare`, for the lifetime of the object.
class ScopedSpareDescriptors {
 public:
  explicit ScopedSpareDescriptors(int spare) {
    // libuv's one-time process set-up (in the first loop's initialisation)
    // aborts when it gets no descriptors; have it done before the limit.
    EventPump::Create(EventPumpType::kIO);
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = kLimit;
    ok_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    for (int i = 0; i < spare && !fillers_.empty(); ++i) {
      close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~ScopedSpareDescriptors() {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  ScopedSpareDescriptors(const ScopedSpareDescriptors&) = delete;
  ScopedSpareDescriptors& operator=(const ScopedSpareDescriptors&) = delete;

  bool ok() const { return ok_ && !fillers_.empty(); }

 private:
  static constexpr rlim_t kLimit = 256;
  rlimit saved_{};
  bool ok_ = false;
  std::vector<int> fillers_;
};

TEST(RunLoopThreadPosixTest, IOThreadWithoutDescriptorsFailsToStart) {
  // No descriptor for the loop itself; one for the loop but none for its
  // wake-up handle.
  for (int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    RunLoopThread thread("lumo-test-no-fds", EventPumpType::kIO);
    bool started;
    {
      ScopedSpareDescriptors limit(spare);
      ASSERT_TRUE(limit.ok());
      started = thread.Start();
    }
    EXPECT_FALSE(started);
    EXPECT_FALSE(thread.WaitUntilStarted());
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetTaskRunner(), nullptr);
    thread.Stop();

    // With descriptors back, the same object starts and runs tasks,
    // delayed ones included.
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.WaitUntilStarted());
    bool ran = false;
    Event done;
    thread.GetTaskRunner()->PostDelayedTask(
        FROM_HERE,
        [&] {
          ran = true;
          done.Signal();
        },
        absl::Milliseconds(1));
    done.Wait();
    EXPECT_TRUE(ran);
    thread.Stop();
  }
}

// A half-made IO pump bound by hand runs nothing: a run loop over it returns
// at once, with a delayed task queued, instead of spinning or crashing.
TEST(RunLoopThreadPosixTest, HalfMadeIOPumpRunsNothing) {
  for (int spare : {0, 1}) {
    SCOPED_TRACE(spare);
    std::unique_ptr<EventPump> pump;
    {
      ScopedSpareDescriptors limit(spare);
      ASSERT_TRUE(limit.ok());
      pump = EventPump::Create(EventPumpType::kIO);
    }
    ASSERT_NE(pump, nullptr);
    EXPECT_FALSE(static_cast<EventPumpIOLibUV*>(pump.get())->is_initialized());
    auto manager = internal::ThreadTaskManagerImpl::CreateUnbound();
    manager->Init();
    manager->BindToCurrentThreadWithEventPump(std::move(pump));
    bool ran = false;
    manager->GetTaskRunner()->PostDelayedTask(
        FROM_HERE, [&] { ran = true; }, absl::Milliseconds(1));
    manager->GetTaskRunner()->PostTask(FROM_HERE, [&] { ran = true; });
    RunLoop loop;
    loop.Run();
    EXPECT_FALSE(ran);
  }
}

}  // namespace
}  // namespace lumo
