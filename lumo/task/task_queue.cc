#include "lumo/task/task_queue.h"

#include <algorithm>
#include <functional>

#include "lumo/task/platform_thread.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace lumo {

namespace internal {

namespace {

// How long the owner looks for a next task before it announces sleep: a
// few microseconds of pauses.
constexpr int kChecksBeforeSleep = 8;
constexpr int kPausesPerCheck = 8;
// How long Pop() waits for the task behind the last one while posts
// stream in: about a microsecond of pauses, longer than a poster takes
// from one post to the next.
constexpr int kLinkWaitPauses = 32;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

PendingTask::PendingTask(const SourceLocation& location, OnceClosure task,
                         absl::Duration run_time)
    : node_(MakeTaskNode(location, run_time, std::move(task))) {}

PendingTask::~PendingTask() = default;

// --- IncomingTaskQueue ----------------------------------------------------
//
// The list is an intrusive multi-producer single-consumer queue: `tail_` is
// the last node, every post exchanges it for its own node and then links the
// old tail to it; the owner follows the links from `head_`. A stub node keeps
// the list from ever being empty of nodes, so a post never has to test for
// an empty list. Between a post's exchange and its link the list is cut in
// two; the owner then finds no next node although `tail_` moved, and treats
// the list as busy (HasTasks()) until the link appears.

IncomingTaskQueue::IncomingTaskQueue() : tail_(&stub_), head_(&stub_) {}

IncomingTaskQueue::~IncomingTaskQueue() {
  // Normally closed and drained by the queue's owner already.
  state_.fetch_or(kClosed);
  DrainClosed();
}

void IncomingTaskQueue::Init(ThreadTaskManagerImpl* manager, TaskQueue* queue) {
  manager_ = manager;
  queue_ = queue;
}

void IncomingTaskQueue::BindToCurrentThread() {
  thread_id_.store(PlatformThread::GetCurrentId(), std::memory_order_release);
}

bool IncomingTaskQueue::IsOwnerThread() const {
  // No thread has id 0, so an unbound queue has no owner.
  return thread_id_.load(std::memory_order_acquire) ==
         PlatformThread::GetCurrentId();
}

bool IncomingTaskQueue::RunsTasksOnCurrentThread() const {
  return (state_.load(std::memory_order_acquire) & kClosed) == 0 &&
         IsOwnerThread();
}

bool IncomingTaskQueue::Push(TaskNodePtr node) {
  return PushWithHook(std::move(node), [](PushStage) {});
}

bool IncomingTaskQueue::PushStalledForTesting(
    TaskNodePtr node, const std::function<void(PushStage)>& stall) {
  return PushWithHook(std::move(node), stall);
}

template <class Hook>
bool IncomingTaskQueue::PushWithHook(TaskNodePtr task, const Hook& stall) {
  // A post that finds the queue closed fails; its task dies with `task`.
  if (state_.load(std::memory_order_acquire) & kClosed) return false;
  stall(PushStage::kBeforeExchange);
  TaskNode* node = task.release();
  node->next.store(nullptr, std::memory_order_relaxed);
  // Sequentially consistent, as the state load below and both sides of the
  // owner's PrepareToSleep() and Close(): either the owner's check of the
  // list sees this node, or the load below sees the owner's announcement.
  TaskNode* prev = tail_.exchange(node, std::memory_order_seq_cst);
  stall(PushStage::kAfterExchange);
  prev->next.store(node, std::memory_order_release);
  const uint32_t state = state_.load(std::memory_order_seq_cst);
  if (state & kClosed) {
    // Closed while this post ran: the owner may have drained the list
    // before the node was linked. Whoever drains last destroys it.
    DrainClosed();
  } else if (state & kSleeping) {
    WakeOwner(state);
  }
  return true;
}

void IncomingTaskQueue::WakeOwner(uint32_t state) {
  // Only the post that withdraws the announcement wakes the pump; the count
  // of posts in the middle of a wake-up keeps Close() from returning (and
  // the manager from dying) under them.
  while ((state & kSleeping) != 0 && (state & kClosed) == 0) {
    if (state_.compare_exchange_weak(state, (state & ~kSleeping) + kWakingOne,
                                     std::memory_order_seq_cst)) {
      if (manager_ != nullptr) manager_->ScheduleWork();
      state_.fetch_sub(kWakingOne, std::memory_order_release);
      return;
    }
  }
}

bool IncomingTaskQueue::PushTask(const SourceLocation& location,
                                 OnceClosure task, absl::Duration delay) {
  if (delay == absl::ZeroDuration()) {
    return Push(MakeTaskNode(location, absl::ZeroDuration(), std::move(task)));
  }
  const absl::Duration run_time = SchedulingClockNow() + delay;
  TaskNodePtr node = MakeTaskNode(location, run_time, std::move(task));
  if (RunsTasksOnCurrentThread()) {
    // The heap is this thread's; the owner is awake (it is running this), or
    // will look at the heap before it sleeps next.
    queue_->PushDelayedTaskFromMainThread(std::move(node));
    const uint32_t state = state_.load(std::memory_order_seq_cst);
    if (state & kSleeping) WakeOwner(state);
    return true;
  }
  // The heap belongs to the owner: carry the task there. Its run time stays
  // the one computed here. The forwarding task runs only on the owner, while
  // the queue exists.
  TaskQueue* queue = queue_;
  return Push(MakeTaskNode(
      SourceLocation::CreateFromHere("PushTask", "lumo/task/task_queue.cc",
                                     124),
      absl::ZeroDuration(), [queue, node = std::move(node)]() mutable {
        queue->PushDelayedTaskFromMainThread(std::move(node));
      }));
}

TaskNode* IncomingTaskQueue::Pop() {
  // Awake again: posts need not wake the pump (a stale announcement would
  // only cost them a needless wake-up).
  if (state_.load(std::memory_order_relaxed) & kSleeping) {
    state_.fetch_and(~kSleeping, std::memory_order_relaxed);
  }
  TaskNode* head = head_;
  TaskNode* next = head->next.load(std::memory_order_acquire);
  if (head == &stub_) {
    if (next == nullptr) return nullptr;
    head_ = next;
    head = next;
    next = next->next.load(std::memory_order_acquire);
  }
  if (next != nullptr) {
    head_ = next;
    streaming_ = true;
    // The next task was written by its poster's thread: fetch it while this
    // one runs.
    __builtin_prefetch(next);
    __builtin_prefetch(reinterpret_cast<char*>(next) + 48);
    return head;
  }
  // `head` looks like the last node. While posts stream in, the next one
  // links within a moment: waiting for it leaves `head` in the list without
  // the stub's round trip over the tail, which is the posters' line.
  const bool waited = streaming_;
  if (waited) {
    for (int i = 0; i < kLinkWaitPauses; ++i) {
      CpuRelax();
      next = head->next.load(std::memory_order_acquire);
      if (next != nullptr) {
        head_ = next;
        __builtin_prefetch(next);
        __builtin_prefetch(reinterpret_cast<char*>(next) + 48);
        return head;
      }
    }
    streaming_ = false;
  }
  // If a post has moved the tail past it but not linked yet, wait for the
  // link.
  if (tail_.load(std::memory_order_acquire) != head) return nullptr;
  // Put the stub behind `head`, so that `head` can be taken off.
  stub_.next.store(nullptr, std::memory_order_relaxed);
  TaskNode* prev = tail_.exchange(&stub_, std::memory_order_acq_rel);
  prev->next.store(&stub_, std::memory_order_release);
  next = head->next.load(std::memory_order_acquire);
  if (next != nullptr) {
    head_ = next;
    streaming_ = !waited;
    return head;
  }
  return nullptr;  // a post got in between: `head` is taken next time
}

bool IncomingTaskQueue::HasTasks() const {
  return head_ != &stub_ || tail_.load(std::memory_order_seq_cst) != &stub_;
}

bool IncomingTaskQueue::PrepareToSleep() {
  streaming_ = false;
  state_.fetch_or(kSleeping, std::memory_order_seq_cst);
  if (!HasTasks()) return true;
  state_.fetch_and(~kSleeping, std::memory_order_relaxed);
  return false;
}

size_t IncomingTaskQueue::CountForOwner() const {
  size_t count = 0;
  for (const TaskNode* node = head_; node != nullptr;
       node = node->next.load(std::memory_order_acquire)) {
    if (node != &stub_) ++count;
  }
  return count;
}

void IncomingTaskQueue::Close() {
  state_.fetch_or(kClosed, std::memory_order_seq_cst);
  while (state_.load(std::memory_order_seq_cst) >= kWakingOne) {
    PlatformThread::YieldCurrent();
  }
  DrainClosed();
}

void IncomingTaskQueue::DrainClosed() {
  // Destroying a task may post again; the queue is closed, so those posts
  // fail without touching the list.
  std::lock_guard<std::mutex> lock(drain_lock_);
  streaming_ = false;
  while (HasTasks()) {
    TaskNode* node = Pop();
    if (node == nullptr) {
      PlatformThread::YieldCurrent();  // a post is linking its node
      continue;
    }
    node->Destroy();
  }
}

// --- TaskQueue::TaskRunner -------------------------------------------------

TaskQueue::TaskRunner::TaskRunner(std::shared_ptr<IncomingTaskQueue> incoming)
    : incoming_(std::move(incoming)) {}

TaskQueue::TaskRunner::~TaskRunner() = default;

bool TaskQueue::TaskRunner::PostDelayedTask(const SourceLocation& from_here,
                                            OnceClosure task,
                                            absl::Duration delay) {
  return incoming_->PushTask(from_here, std::move(task), delay);
}

bool TaskQueue::TaskRunner::PostNonNestableDelayedTask(
    const SourceLocation& from_here, OnceClosure task, absl::Duration delay) {
  return PostDelayedTask(from_here, std::move(task), delay);
}

bool TaskQueue::TaskRunner::PostTaskNode(TaskNodePtr node) {
  return incoming_->Push(std::move(node));
}

bool TaskQueue::TaskRunner::PostStalledForTesting(
    const SourceLocation& from_here, OnceClosure task,
    const std::function<void(IncomingTaskQueue::PushStage)>& stall) {
  return incoming_->PushStalledForTesting(
      MakeTaskNode(from_here, absl::ZeroDuration(), std::move(task)), stall);
}

bool TaskQueue::TaskRunner::RunsTasksInCurrentSequence() const {
  return incoming_->RunsTasksOnCurrentThread();
}

// --- TaskQueue ---------------------------------------------------------------

TaskQueue::TaskQueue() : incoming_(std::make_shared<IncomingTaskQueue>()) {}

TaskQueue::~TaskQueue() { Shutdown(); }

void TaskQueue::Init(std::weak_ptr<ThreadTaskManagerImpl> manager) {
  // Throws std::bad_weak_ptr unless this queue is owned by a shared_ptr.
  shared_from_this();
  // The manager owns this queue, and Shutdown() (from the manager's
  // destructor) stops every use of the pointer.
  incoming_->Init(manager.lock().get(), this);
  default_task_runner_ = std::make_shared<TaskRunner>(incoming_);
}

void TaskQueue::BindToCurrentThread() { incoming_->BindToCurrentThread(); }

std::shared_ptr<SingleThreadTaskRunner> TaskQueue::GetDefaultTaskRunner() {
  return default_task_runner_;
}

std::shared_ptr<SingleThreadTaskRunner> TaskQueue::CreateTaskRunner() {
  shared_from_this();  // the same std::bad_weak_ptr rule as Init()
  return std::make_shared<TaskRunner>(incoming_);
}

void TaskQueue::PushDelayedTaskFromMainThread(TaskNodePtr node) {
  if (shut_down_) return;  // `node` dies here, unrun
  node->sequence_number = static_cast<int>(next_sequence_number_++);
  delayed_queue_.push_back(node.release());
  std::push_heap(delayed_queue_.begin(), delayed_queue_.end(), &HeapLess);
}

bool TaskQueue::HeapLess(const TaskNode* a, const TaskNode* b) {
  return RunsAfter(*a, *b);
}

std::optional<PendingTask> TaskQueue::TakeNextImmediateTask() {
  TaskNode* node = incoming_->Pop();
  if (node == nullptr) return std::nullopt;
  return PendingTask(TaskNodePtr(node));
}

std::optional<PendingTask> TaskQueue::TakeNextReadyDelayedTask() {
  if (ready_queue_.empty()) return std::nullopt;
  TaskNode* node = ready_queue_.front().node;
  ready_queue_.pop_front();
  return PendingTask(TaskNodePtr(node));
}

void TaskQueue::MoveReadyDelayedTasksToWorkQueue(absl::Duration now) {
  while (!delayed_queue_.empty() && now >= delayed_queue_.front()->run_time) {
    std::pop_heap(delayed_queue_.begin(), delayed_queue_.end(), &HeapLess);
    ready_queue_.push_back({delayed_queue_.back(), now});
    delayed_queue_.pop_back();
  }
}

bool TaskQueue::HasTaskToRunImmediately(absl::Duration now) const {
  if (!ready_queue_.empty()) return true;
  if (incoming_->HasTasks()) return true;
  return !delayed_queue_.empty() && delayed_queue_.front()->run_time <= now;
}

absl::Duration TaskQueue::GetNextScheduledWakeUpDelay(absl::Duration now) {
  if (HasTaskToRunImmediately(now)) return absl::ZeroDuration();
  // A poster that is posting a stream of tasks links its next one within a
  // moment: wait that moment (reading only the list's tail) before paying
  // for an announcement, a wake-up and a sleep.
  for (int i = 0; i < kChecksBeforeSleep; ++i) {
    for (int p = 0; p < kPausesPerCheck; ++p) CpuRelax();
    if (incoming_->HasTasks()) return absl::ZeroDuration();
  }
  // Nothing to do: tell posters before the pump sleeps, then look once more.
  if (!incoming_->PrepareToSleep()) return absl::ZeroDuration();
  if (delayed_queue_.empty()) return absl::InfiniteDuration();
  return delayed_queue_.front()->run_time - now;
}

bool TaskQueue::IsEmpty() const {
  return ready_queue_.empty() && delayed_queue_.empty() &&
         !incoming_->HasTasks();
}

unsigned int TaskQueue::NumberOfPendingTasks() const {
  return static_cast<unsigned int>(incoming_->CountForOwner() +
                                   ready_queue_.size() + delayed_queue_.size());
}

void TaskQueue::Shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // Destroying a task may post again; those posts fail, so one pass empties
  // everything.
  incoming_->Close();
  while (!ready_queue_.empty()) {
    TaskNode* node = ready_queue_.front().node;
    ready_queue_.pop_front();
    node->Destroy();
  }
  std::vector<TaskNode*> delayed;
  delayed.swap(delayed_queue_);
  for (TaskNode* node : delayed) node->Destroy();
}

}  // namespace internal
}  // namespace lumo
