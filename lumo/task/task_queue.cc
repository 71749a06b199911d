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
// The most pauses a post makes after losing the tail to another post.
constexpr int kMaxPostBackoff = 64;
// A post whose link takes longer has lost its CPU between taking its place
// and linking: the owner yields to it a few times, then sleeps a little
// between looks.
constexpr int kLinkWaitYields = 16;
constexpr absl::Duration kLinkWaitSleep = absl::Microseconds(100);
// The same for the owner's pump while it runs: passes that look again at
// once, passes that yield first, and then the pump's sleep between looks.
constexpr int kStalledPostSpins = 4;
constexpr int kStalledPostYields = 16;
constexpr absl::Duration kStalledPostSleep = absl::Microseconds(100);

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
// the last node, every post swaps it for its own node and then links the old
// tail to it; the owner follows the links from `head_`. A stub node keeps
// the list from ever being empty of nodes, so a post never has to test for
// an empty list. Between a post's swap and its link the list is cut in two;
// the owner then finds no next node although `tail_` moved, and treats the
// list as busy (HasTasks()) until the link appears. Closing marks `tail_`
// itself, so a post either takes its place before the mark (and the owner
// destroys its task) or fails without entering the list.

IncomingTaskQueue::IncomingTaskQueue()
    : tail_(reinterpret_cast<uintptr_t>(&stub_)), head_(&stub_) {}

IncomingTaskQueue::~IncomingTaskQueue() {
  // Normally closed by the queue's owner already; then this does nothing.
  Close();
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
  TaskNode* node = task.get();
  node->next.store(nullptr, std::memory_order_relaxed);
  uintptr_t tail = tail_.load(std::memory_order_relaxed);
  stall(PushStage::kBeforeExchange);
  // Taking the tail and finding the queue open are one step: once the owner
  // has closed the tail, no post enters the list, so the owner knows every
  // node it has to destroy. Sequentially consistent, as the state load below
  // and both sides of the owner's PrepareToSleep(): either the owner's check
  // of the list sees this node, or the load below sees the announcement.
  for (int backoff = 1;; backoff = std::min(backoff * 2, kMaxPostBackoff)) {
    // The task dies with `task`, the last thing this post does: it may hold
    // the last reference to this queue.
    if (tail & kTailClosed) return false;
    if (tail_.compare_exchange_weak(tail, reinterpret_cast<uintptr_t>(node),
                                    std::memory_order_seq_cst,
                                    std::memory_order_relaxed)) {
      break;
    }
    // Another post took the tail first. Letting the line settle before
    // trying again costs less than fighting over it.
    for (int i = 0; i < backoff; ++i) CpuRelax();
  }
  task.release();
  stall(PushStage::kAfterExchange);
  // Once the node is linked the owner may run or destroy it, and with it the
  // last reference to this queue: nothing here is touched after the link,
  // except by a post that wakes the owner, which Close() waits for.
  const bool waking = BeginWake(state_.load(std::memory_order_seq_cst));
  reinterpret_cast<TaskNode*>(tail)->next.store(node,
                                                std::memory_order_release);
  if (waking) FinishWake();
  return true;
}

bool IncomingTaskQueue::BeginWake(uint32_t state) {
  // Only the post that withdraws the announcement wakes the pump; the count
  // of posts in the middle of a wake-up keeps Close() from going on (and the
  // manager from dying) under them.
  while ((state & kSleeping) != 0 && (state & kClosed) == 0) {
    if (state_.compare_exchange_weak(state, (state & ~kSleeping) + kWakingOne,
                                     std::memory_order_seq_cst)) {
      return true;
    }
  }
  return false;
}

void IncomingTaskQueue::FinishWake() {
  if (manager_ != nullptr) manager_->ScheduleWork();
  state_.fetch_sub(kWakingOne, std::memory_order_release);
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
    if (BeginWake(state_.load(std::memory_order_seq_cst))) FinishWake();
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
  if (TailNode() != head) return nullptr;
  // Put the stub behind `head`, so that `head` can be taken off.
  stub_.next.store(nullptr, std::memory_order_relaxed);
  TaskNode* prev = reinterpret_cast<TaskNode*>(tail_.exchange(
      reinterpret_cast<uintptr_t>(&stub_), std::memory_order_acq_rel));
  prev->next.store(&stub_, std::memory_order_release);
  next = head->next.load(std::memory_order_acquire);
  if (next != nullptr) {
    head_ = next;
    streaming_ = !waited;
    return head;
  }
  return nullptr;  // a post got in between: `head` is taken next time
}

TaskNode* IncomingTaskQueue::TailNode() const {
  return reinterpret_cast<TaskNode*>(tail_.load(std::memory_order_seq_cst) &
                                     ~kTailClosed);
}

bool IncomingTaskQueue::HasTasks() const {
  return head_ != &stub_ || TailNode() != &stub_;
}

bool IncomingTaskQueue::WaitsForALink() const {
  const TaskNode* head = head_;
  return head->next.load(std::memory_order_acquire) == nullptr &&
         TailNode() != head;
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
  if (tail_.load(std::memory_order_relaxed) & kTailClosed) return;
  // No wake-up starts from here on; wait for those in progress, which may
  // be linking their nodes.
  state_.fetch_or(kClosed, std::memory_order_seq_cst);
  while (state_.load(std::memory_order_seq_cst) >= kWakingOne) {
    PlatformThread::YieldCurrent();
  }
  // From here on every post fails without entering the list; `last` is the
  // last node that did enter it. Destroying a task may post again: those
  // posts fail too.
  const TaskNode* last = reinterpret_cast<TaskNode*>(
      tail_.fetch_or(kTailClosed, std::memory_order_seq_cst));
  streaming_ = false;
  TaskNode* node = head_;
  head_ = &stub_;
  for (;;) {
    TaskNode* next = node == last ? nullptr : WaitForLink(node);
    if (node != &stub_) node->Destroy();
    if (next == nullptr) break;
    node = next;
  }
}

TaskNode* IncomingTaskQueue::WaitForLink(const TaskNode* node) {
  // The post behind `node` has taken its place and links it within a
  // moment, unless its thread was preempted in between: then give way.
  for (int round = 0;; ++round) {
    TaskNode* next = node->next.load(std::memory_order_acquire);
    if (next != nullptr) return next;
    if (round < kLinkWaitPauses) {
      CpuRelax();
    } else if (round < kLinkWaitPauses + kLinkWaitYields) {
      PlatformThread::YieldCurrent();
    } else {
      PlatformThread::Sleep(kLinkWaitSleep);
    }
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
  if (!ready_queue_.empty()) return absl::ZeroDuration();
  if (!delayed_queue_.empty() && delayed_queue_.front()->run_time <= now) {
    return absl::ZeroDuration();
  }
  if (incoming_->HasTasks()) {
    if (!incoming_->WaitsForALink()) {
      link_waits_ = 0;
      return absl::ZeroDuration();
    }
    return WaitForStalledPost(now);
  }
  link_waits_ = 0;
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

absl::Duration TaskQueue::WaitForStalledPost(absl::Duration now) {
  // A post has taken its place in the list but not linked its task yet, and
  // every task posted after it waits behind it. It links within a moment,
  // unless its thread lost the CPU in between: look again at once a few
  // times, then yield to it, then let the pump sleep briefly between looks
  // (serving IO meanwhile) instead of spinning until the link appears.
  ++link_waits_;
  if (link_waits_ <= kStalledPostSpins) return absl::ZeroDuration();
  if (link_waits_ <= kStalledPostSpins + kStalledPostYields) {
    PlatformThread::YieldCurrent();
    return absl::ZeroDuration();
  }
  absl::Duration wait = kStalledPostSleep;
  if (!delayed_queue_.empty()) {
    wait = std::min(wait, delayed_queue_.front()->run_time - now);
  }
  return wait;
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
