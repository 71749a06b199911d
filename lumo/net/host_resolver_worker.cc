#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <utility>

#include "absl/time/time.h"
#include "lumo/base/no_destructor.h"
#include "lumo/net/host_resolver_internal.h"
#include "lumo/task/platform_thread.h"

namespace lumo::internal {

namespace {

// A lookup that hangs holds its thread for the resolver's whole timeout, so
// a few threads let other lookups pass it; more would only add load on a
// resolver that is already slow.
constexpr int kMaxThreads = 4;
// An idle thread waits this long for more work before it ends, so a burst of
// lookups reuses threads without keeping them for the life of the process.
constexpr auto kIdleTime = std::chrono::seconds(10);

class ResolverThreads {
 public:
  ResolverThreads() {
    instance_ = this;
    RegisterForkHandlers(&LockForFork, &UnlockAfterFork, &ResetInChild);
  }

  void Post(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    queue_->push_back(std::move(work));
    // Threads woken earlier still count as idle until they take their item,
    // so only a queue no longer than the idle count is fully served.
    if (static_cast<int>(queue_->size()) <= idle_) {
      lock.unlock();
      wakeup_.notify_one();
      return;
    }
    if (threads_ >= kMaxThreads) return;  // a busy thread takes it next
    ++threads_;
    lock.unlock();
    PlatformThread::Handle handle;
    if (PlatformThread::Create(ThreadPriority::kNormal, 0, &ThreadMain, this,
                               handle)) {
      PlatformThread::Detach(handle);
      return;
    }
    // No thread to be had: run it here rather than lose it. The caller
    // blocks, as lookups did before they moved off the loop.
    lock.lock();
    --threads_;
    if (threads_ > 0) return;  // a live thread will drain the queue
    std::deque<std::function<void()>> pending;
    pending.swap(*queue_);
    lock.unlock();
    for (std::function<void()>& item : pending) item();
  }

  static ResolverThreads& Get() {
    static NoDestructor<ResolverThreads> threads;
    return *threads;
  }

 private:
  static void ThreadMain(void* arg) {
    PlatformThread::SetCurrentName("lumo-resolver");
    static_cast<ResolverThreads*>(arg)->RunWork();
  }

  void RunWork() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (queue_->empty()) {
        ++idle_;
        const bool woken = wakeup_.wait_for(
            lock, kIdleTime, [this] { return !queue_->empty(); });
        --idle_;
        if (!woken) break;
      }
      std::function<void()> work = std::move(queue_->front());
      queue_->pop_front();
      lock.unlock();
      work();
      work = nullptr;  // its captures go before the lock is taken again
      lock.lock();
    }
    --threads_;
  }

  // fork() copies only the forking thread: the child must not believe in
  // the parent's resolver threads, nor find the lock held by one of them.
  static void LockForFork() { instance_->mutex_.lock(); }
  static void UnlockAfterFork() { instance_->mutex_.unlock(); }
  static void ResetInChild() {
    ResolverThreads& self = *instance_;
    self.threads_ = 0;
    self.idle_ = 0;
    // The parent's queued work belongs to the parent; its captures may hold
    // locks of threads that do not exist here, so it is abandoned unrun
    // and undestroyed.
    self.queue_ = new std::deque<std::function<void()>>();
    new (&self.wakeup_) std::condition_variable();
    self.mutex_.unlock();
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  // Never freed: see ResetInChild.
  std::deque<std::function<void()>>* queue_ =
      new std::deque<std::function<void()>>();
  int threads_ = 0;
  int idle_ = 0;

  // The fork handlers' way in, set before they are registered.
  static inline ResolverThreads* instance_ = nullptr;
};

}  // namespace

void PostResolverWork(std::function<void()> work) {
  ResolverThreads::Get().Post(std::move(work));
}

}  // namespace lumo::internal
