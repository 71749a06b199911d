// POSIX only: it lowers RLIMIT_NOFILE, and Windows has no per-process
// handle limit to lower.
//
// RunLoopThread at the process's descriptor limit: an IO thread whose libuv
// loop cannot be set up must fail to start instead of running on it.

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>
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

// Caps the process's address space just above what it maps now, for the
// lifetime of the object: a new thread's stack no longer fits, while the
// small allocations of a Start() still do. Threads parked first hold every
// stack of an ended thread that the C library keeps for reuse, so the next
// thread needs fresh memory.
class ScopedAddressSpaceCap {
 public:
  ScopedAddressSpaceCap() {
    for (int i = 0; i < kStackHolders; ++i) {
      holders_.emplace_back([this] { release_.Wait(); });
    }
    getrlimit(RLIMIT_AS, &saved_);
    long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
      if (fscanf(statm, "%ld", &pages) != 1) pages = 0;
      fclose(statm);
    }
    if (pages <= 0) return;
    rlimit capped = saved_;
    capped.rlim_cur =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(getpagesize()) +
        kHeadroom;
    ok_ = setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~ScopedAddressSpaceCap() {
    setrlimit(RLIMIT_AS, &saved_);
    release_.Signal();
    for (std::thread& holder : holders_) holder.join();
  }
  ScopedAddressSpaceCap(const ScopedAddressSpaceCap&) = delete;
  ScopedAddressSpaceCap& operator=(const ScopedAddressSpaceCap&) = delete;

  bool ok() const { return ok_; }

 private:
  // Less than a default thread stack (8 MiB), more than a Start() needs.
  static constexpr rlim_t kHeadroom = 2 << 20;
  // More than the C library's cache of stacks holds (40 MiB of them).
  static constexpr int kStackHolders = 8;
  Event release_{Event::ResetPolicy::kManual};
  std::vector<std::thread> holders_;
  rlimit saved_{};
  bool ok_ = false;
};

// A thread the OS refuses leaves the object as it was before Start(): not
// running, no runner to post to, and able to start later.
TEST(RunLoopThreadPosixTest, RefusedThreadLeavesNothingHalfStarted) {
  for (EventPumpType type : {EventPumpType::kDefault, EventPumpType::kIO}) {
    SCOPED_TRACE(static_cast<int>(type));
    // Set up outside the cap: libuv's one-time process set-up and the
    // allocator's per-thread caches.
    EventPump::Create(type);
    RunLoopThread thread("lumo-test-no-stack", type);
    bool started;
    {
      ScopedAddressSpaceCap cap;
      ASSERT_TRUE(cap.ok());
      started = thread.Start();
    }
    ASSERT_FALSE(started);
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_EQ(thread.GetTaskRunner(), nullptr);
    EXPECT_FALSE(thread.WaitUntilStarted());
    EXPECT_EQ(thread.GetThreadId(), 0u);
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());

    ASSERT_TRUE(thread.Start());
    Event done;
    ASSERT_NE(thread.GetTaskRunner(), nullptr);
    EXPECT_TRUE(
        thread.GetTaskRunner()->PostTask(FROM_HERE, [&] { done.Signal(); }));
    EXPECT_TRUE(done.WaitWithTimeout(absl::Seconds(30)));
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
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
