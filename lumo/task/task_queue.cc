#include "lumo/task/task_queue.h"

#include <algorithm>
#include <functional>

#include "absl/time/clock.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace lumo {

absl::Duration TaskClockNow() {
  absl::Duration now = absl::Nanoseconds(absl::GetCurrentTimeNanos());
  return absl::Milliseconds(absl::ToInt64Milliseconds(now));
}

namespace internal {

namespace {

// How often a thread retries the incoming lock before it sleeps on it. The
// lock is held for one append or one swap, so a short spin usually wins it
// and spares both sides a futex sleep and wake-up.
// Each failed try waits twice as long as the one before (up to a cap), so
// that spinning threads do not keep stealing the lock's cache line.
constexpr int kIncomingLockTries = 10;
constexpr int kMaxPausesPerTry = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class IncomingLockGuard {
 public:
  explicit IncomingLockGuard(std::mutex& mutex) : mutex_(mutex) {
    int pauses = 1;
    for (int i = 0; i < kIncomingLockTries; ++i) {
      if (mutex_.try_lock()) return;
      for (int p = 0; p < pauses; ++p) CpuRelax();
      if (pauses < kMaxPausesPerTry) pauses *= 2;
    }
    mutex_.lock();
  }
  IncomingLockGuard(const IncomingLockGuard&) = delete;
  IncomingLockGuard& operator=(const IncomingLockGuard&) = delete;
  ~IncomingLockGuard() { mutex_.unlock(); }

 private:
  std::mutex& mutex_;
};

}  // namespace

PendingTask::PendingTask(const SourceLocation& location, OnceClosure task,
                         absl::Duration run_time)
    : location(location), task(std::move(task)), run_time(run_time) {}

PendingTask::~PendingTask() = default;

TaskQueue::TaskRunner::TaskRunner(std::weak_ptr<TaskQueue> queue)
    : queue_(std::move(queue)) {}

TaskQueue::TaskRunner::~TaskRunner() = default;

bool TaskQueue::TaskRunner::PostDelayedTask(const SourceLocation& from_here,
                                            OnceClosure task,
                                            absl::Duration delay) {
  std::shared_ptr<TaskQueue> queue = queue_.lock();
  if (!queue) return false;  // `task` dies here, unrun.
  queue->PushTask(from_here, std::move(task), delay);
  return true;
}

bool TaskQueue::TaskRunner::PostNonNestableDelayedTask(
    const SourceLocation& from_here, OnceClosure task, absl::Duration delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool TaskQueue::TaskRunner::RunsTasksInCurrentSequence() const {
  std::shared_ptr<TaskQueue> queue = queue_.lock();
  return queue && queue->IsOwnerThread();
}

TaskQueue::TaskQueue()
    : work_queue_(std::make_unique<TaskDeque>()),
      delayed_queue_(std::make_unique<std::vector<PendingTask>>()),
      ready_queue_(std::make_unique<TaskDeque>()) {}

TaskQueue::~TaskQueue() = default;

void TaskQueue::Init(std::weak_ptr<ThreadTaskManagerImpl> manager) {
  manager_ = std::move(manager);
  manager_for_wake_up_ = manager_.lock().get();
  default_task_runner_ = std::make_shared<TaskRunner>(
      std::weak_ptr<TaskQueue>(shared_from_this()));
}

void TaskQueue::BindToCurrentThread() {
  thread_id_.store(PlatformThread::GetCurrentId(), std::memory_order_release);
}

std::shared_ptr<SingleThreadTaskRunner> TaskQueue::GetDefaultTaskRunner() {
  return default_task_runner_;
}

std::shared_ptr<SingleThreadTaskRunner> TaskQueue::CreateTaskRunner() {
  return std::make_shared<TaskRunner>(
      std::weak_ptr<TaskQueue>(shared_from_this()));
}

bool TaskQueue::IsOwnerThread() const {
  // No thread has id 0, so an unbound queue has no owner.
  return thread_id_.load(std::memory_order_acquire) ==
         PlatformThread::GetCurrentId();
}

void TaskQueue::PushTask(const SourceLocation& location, OnceClosure&& task,
                         absl::Duration delay) {
  // The owner is woken after the task is queued, so that a pump about to
  // sleep either sees the task or gets the wake-up.
  if (delay == absl::ZeroDuration()) {
    if (PushImmediateTask(location, std::move(task))) WakeUpManager();
    return;
  }
  absl::Duration run_time = TaskClockNow() + delay;
  PendingTask pending_task(location, std::move(task), run_time);
  if (IsOwnerThread()) {
    PushDelayedTaskFromMainThread(std::move(pending_task));
    WakeUpManager();
    return;
  }
  // The heap belongs to the owner: carry the task there. Its run time stays
  // the one computed here. The forwarding task lives in this queue, so it
  // never outlives `this`.
  OnceClosure forward = [this, pending = std::move(pending_task)]() mutable {
    PushDelayedTaskFromMainThread(std::move(pending));
  };
  if (PushImmediateTask(SourceLocation::CreateFromHere(
                            "PushTask", "lumo/task/task_queue.cc", 124),
                        std::move(forward))) {
    WakeUpManager();
  }
}

void TaskQueue::WakeUpManager() {
  // Sequentially consistent on both sides: either Shutdown() sees this
  // wake-up in progress, or this wake-up sees the pointer closed.
  wake_ups_in_progress_.fetch_add(1);
  if (!wake_up_closed_.load() && manager_for_wake_up_ != nullptr) {
    manager_for_wake_up_->ScheduleWork();
  }
  wake_ups_in_progress_.fetch_sub(1, std::memory_order_release);
}

bool TaskQueue::PushImmediateTask(const SourceLocation& location,
                                  OnceClosure&& task) {
  IncomingLockGuard lock(incoming_lock_);
  // After shutdown the task is not taken: it dies with the caller's
  // reference, outside the lock.
  if (shut_down_) return false;
  // Only a push into an empty incoming list needs to wake the owner. A
  // non-empty list holds a task whose own push found it empty and woke (or
  // is about to wake) the owner; the owner does not sleep before it has
  // taken that task, and with it this one. Under load this keeps producers
  // off the pump's wake-up path.
  const bool was_empty = incoming_queue_.empty();
  incoming_queue_.emplace_back(location, std::move(task), absl::ZeroDuration());
  return was_empty;
}

void TaskQueue::PushDelayedTaskFromMainThread(PendingTask&& pending_task) {
  if (shut_down_) return;  // The owner's own flag; no lock needed here.
  delayed_queue_->push_back(std::move(pending_task));
  std::push_heap(delayed_queue_->begin(), delayed_queue_->end(),
                 std::less<PendingTask>());
}

bool TaskQueue::ReloadWorkQueue() {
  if (work_queue_->empty()) {
    IncomingLockGuard lock(incoming_lock_);
    work_queue_->SwapItems(incoming_queue_);
  }
  return !work_queue_->empty();
}

std::optional<PendingTask> TaskQueue::TakeNextImmediateTask() {
  if (!ReloadWorkQueue()) return std::nullopt;
  std::optional<PendingTask> task(std::move(work_queue_->front()));
  work_queue_->pop_front();
  return task;
}

std::optional<PendingTask> TaskQueue::TakeNextReadyDelayedTask() {
  if (ready_queue_->empty()) return std::nullopt;
  std::optional<PendingTask> task(std::move(ready_queue_->front()));
  ready_queue_->pop_front();
  return task;
}

void TaskQueue::MoveReadyDelayedTasksToWorkQueue(absl::Duration now) {
  while (!delayed_queue_->empty() && now >= delayed_queue_->front().run_time) {
    std::pop_heap(delayed_queue_->begin(), delayed_queue_->end(),
                  std::less<PendingTask>());
    ready_queue_->push_back(std::move(delayed_queue_->back()));
    delayed_queue_->pop_back();
  }
}

bool TaskQueue::HasTaskToRunImmediately(absl::Duration now) const {
  if (!ready_queue_->empty()) return true;
  if (!work_queue_->empty()) return true;
  if (!delayed_queue_->empty() && delayed_queue_->front().run_time <= now) {
    return true;
  }
  IncomingLockGuard lock(incoming_lock_);
  return !incoming_queue_.empty();
}

absl::Duration TaskQueue::GetNextScheduledWakeUpDelay(absl::Duration now) {
  // Takes in the incoming tasks while it has the lock to look at them
  // anyway, so the next TakeNextImmediateTask() needs no lock of its own.
  if (ReloadWorkQueue()) return absl::ZeroDuration();
  if (HasTaskToRunImmediately(now)) return absl::ZeroDuration();
  if (delayed_queue_->empty()) return absl::InfiniteDuration();
  absl::Duration run_time = delayed_queue_->front().run_time;
  if (run_time <= now) return absl::ZeroDuration();
  return run_time - now;
}

bool TaskQueue::IsEmpty() const {
  if (!work_queue_->empty() || !ready_queue_->empty() ||
      !delayed_queue_->empty()) {
    return false;
  }
  std::lock_guard<std::mutex> lock(incoming_lock_);
  return incoming_queue_.empty();
}

void TaskQueue::Shutdown() {
  // Destroying a task may post again; those posts are dropped, so one pass
  // empties everything.
  std::vector<PendingTask> incoming;
  {
    std::lock_guard<std::mutex> lock(incoming_lock_);
    shut_down_ = true;
    incoming.swap(incoming_queue_);
  }
  // Both sides of the handshake are sequentially consistent (the store and
  // the load here, the increment and the load in WakeUpManager()): with an
  // acquire load this could read a count from before a poster's increment
  // while that poster still reads the pointer as open.
  wake_up_closed_.store(true, std::memory_order_seq_cst);
  while (wake_ups_in_progress_.load(std::memory_order_seq_cst) != 0) {
    PlatformThread::YieldCurrent();
  }
  TaskDeque work = std::move(*work_queue_);
  TaskDeque ready = std::move(*ready_queue_);
  std::vector<PendingTask> delayed = std::move(*delayed_queue_);
  work_queue_->clear();
  ready_queue_->clear();
  delayed_queue_->clear();
}

unsigned int TaskQueue::NumberOfPendingTasks() const {
  std::lock_guard<std::mutex> lock(incoming_lock_);
  return static_cast<unsigned int>(
      work_queue_->size() + incoming_queue_.size() + ready_queue_->size() +
      delayed_queue_->size());
}

}  // namespace internal
}  // namespace lumo
