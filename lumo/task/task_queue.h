#ifndef LUMO_TASK_TASK_QUEUE_H_
#define LUMO_TASK_TASK_QUEUE_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/base/source_location.h"
#include "lumo/task/callback.h"
#include "lumo/task/internal/task_list.h"
#include "lumo/task/task_node.h"
#include "lumo/task/task_runner.h"

namespace lumo {

// The task clock: wall-clock time since the Unix epoch, truncated to whole
// milliseconds, for callers that show or compare times of day. It moves when
// the system clock is set; nothing in the task system schedules by it.
LUMO_EXPORT absl::Duration TaskClockNow();

namespace internal {

// The clock that run times, deadlines and the pumps' "now" are read from:
// monotonic time since an unspecified start (on POSIX, CLOCK_MONOTONIC),
// truncated to whole milliseconds. Setting the system clock does not move
// it, so a jump of the wall clock neither stalls nor fires delayed tasks.
LUMO_EXPORT absl::Duration SchedulingClockNow();

// Tests only: adds `shift` to every TaskClockNow() reading, as if the system
// clock had been set by that much. Zero restores the real clock.
LUMO_EXPORT void SetTaskClockShiftForTesting(absl::Duration shift);
absl::Duration TaskClockShiftForTesting();

class ThreadTaskManagerImpl;
class TaskQueue;

// A task taken out of a queue, owning its node. Move-only; destroying it
// destroys the task unrun.
class LUMO_EXPORT PendingTask {
 public:
  PendingTask(const SourceLocation& location, OnceClosure task,
              absl::Duration run_time);
  explicit PendingTask(TaskNodePtr node) : node_(std::move(node)) {}
  PendingTask(PendingTask&& other) = default;
  PendingTask& operator=(PendingTask&& other) = default;
  ~PendingTask();

  // Runs the task (an empty closure is skipped) and destroys it; the object
  // is left empty.
  void Run() { node_.release()->RunAndDestroy(); }

  const SourceLocation& location() const { return node_->location; }
  // Zero for an immediate task, else the scheduling-clock time it becomes due.
  absl::Duration run_time() const { return node_->run_time; }
  int sequence_number() const { return node_->sequence_number; }
  void set_sequence_number(int number) { node_->sequence_number = number; }

  const TaskNode& node() const { return *node_; }
  TaskNodePtr TakeNode() { return std::move(node_); }

 private:
  TaskNodePtr node_;
};

// Whether `a` runs after `b`: the heap order of delayed tasks, inverted so
// that a max-heap keeps the earliest run time on top. Equal run times
// compare by a wrapping difference of sequence numbers (signed overflow
// would be undefined), so the order survives wrap-around.
inline bool RunsAfter(const TaskNode& a, const TaskNode& b) {
  if (a.run_time < b.run_time) return false;
  if (a.run_time > b.run_time) return true;
  const int difference =
      static_cast<int>(static_cast<unsigned int>(a.sequence_number) -
                       static_cast<unsigned int>(b.sequence_number));
  return difference > 0;
}

inline bool operator<(const PendingTask& a, const PendingTask& b) {
  return RunsAfter(a.node(), b.node());
}

// Where every thread posts a queue's tasks: a linked list that producers
// append to with one atomic exchange each and that only the queue's owner
// takes from, without a lock. Runners hold it by std::shared_ptr, so it
// outlives the queue and its manager: a post needs no reference count of its
// own, and after Close() every post fails.
//
// The owner announces that it is about to sleep (PrepareToSleep()); a post
// wakes the owner's pump only then, and only the first post after the
// announcement does.
class LUMO_EXPORT IncomingTaskQueue {
 public:
  IncomingTaskQueue();
  IncomingTaskQueue(const IncomingTaskQueue&) = delete;
  IncomingTaskQueue& operator=(const IncomingTaskQueue&) = delete;
  // Closes the queue if its owner has not (then whatever is still queued is
  // destroyed on the destroying thread).
  ~IncomingTaskQueue();

  // Set up by the queue before any runner exists.
  void Init(ThreadTaskManagerImpl* manager, TaskQueue* queue);
  void BindToCurrentThread();

  // Any thread. Queues an immediate task. Returns false once the queue is
  // closed: then the node is destroyed, on the calling thread, as the last
  // thing the call does (its task may hold the last reference to this
  // queue). A task whose post returned true dies on the owner's thread,
  // run or not.
  bool Push(TaskNodePtr node);
  // Tests only: Push() that calls `stall` where a poster may be preempted:
  // before it takes its node's place in the list, and between taking it and
  // linking the node.
  enum class PushStage { kBeforeExchange, kAfterExchange };
  bool PushStalledForTesting(TaskNodePtr node,
                             const std::function<void(PushStage)>& stall);
  // Any thread: the single entry of every post (delayed ones go to the
  // owner's heap, directly on the owner's thread, else through a forwarding
  // task).
  bool PushTask(const SourceLocation& location, OnceClosure task,
                absl::Duration delay);
  // True when not closed and bound to the calling thread.
  bool RunsTasksOnCurrentThread() const;

  // Owner only. The next task in arrival order, or null when there is none
  // (or a post is half done: then HasTasks() stays true). While tasks
  // stream in, the last one queued is held back for up to about a
  // microsecond, waiting for the next to link behind it.
  TaskNode* Pop();
  bool HasTasks() const;
  // Whether the next task is held up by a post that has taken its place in
  // the list but not linked its node yet.
  bool WaitsForALink() const;
  // Announces that the owner is about to sleep. Returns false, withdrawing
  // the announcement, when a task arrived meanwhile.
  bool PrepareToSleep();
  // The tasks queued now (those whose post has completed).
  size_t CountForOwner() const;
  // Owner only. Closes the queue: posts from now on fail without entering
  // the list, wake-ups in progress are waited for (after this no post
  // touches the manager), and every task that entered the list is destroyed
  // unrun on the calling thread, once its post has linked it.
  void Close();

 private:
  // The state word: the owner sleeps, the queue is closed, and in the bits
  // above them the number of posts that are waking the owner's pump.
  static constexpr uint32_t kSleeping = 1;
  static constexpr uint32_t kClosed = 2;
  static constexpr uint32_t kWakingOne = 4;

  class Stub final : public TaskNode {
   public:
    Stub() : TaskNode(SourceLocation(), absl::ZeroDuration(), nullptr) {}
  };

  template <class Hook>
  bool PushWithHook(TaskNodePtr node, const Hook& stall);
  // Withdraws the owner's announcement that it sleeps, if `state` carries
  // one and the queue is open; then the caller must FinishWake().
  bool BeginWake(uint32_t state);
  void FinishWake();
  bool IsOwnerThread() const;
  TaskNode* TailNode() const;
  // The node behind `node`, once the post that took its place has linked it.
  static TaskNode* WaitForLink(const TaskNode* node);

  static constexpr size_t kCacheLine = 64;

  // The last node, swapped by every post; kTailClosed once closed.
  static constexpr uintptr_t kTailClosed = 1;
  alignas(kCacheLine) std::atomic<uintptr_t> tail_;
  // The owner's. `streaming_`: the last
  // Pop() took a task and nothing says the stream has stopped, so a Pop()
  // that finds the last task waits a moment for the next one to link.
  alignas(kCacheLine) TaskNode* head_;
  bool streaming_ = false;
  // On a line of its own: a post links to it, while the owner writes
  // head_ on every task.
  alignas(kCacheLine) Stub stub_;
  // Read by every post, written when the owner goes to sleep or wakes.
  alignas(kCacheLine) std::atomic<uint32_t> state_{0};
  // Set up once, then only read.
  std::atomic<unsigned int> thread_id_{0};
  ThreadTaskManagerImpl* manager_ = nullptr;
  TaskQueue* queue_ = nullptr;
};

// The task queue of one thread. Any thread posts to it through its runners;
// only the owning thread (the one that called BindToCurrentThread) takes
// tasks out. Immediate tasks from every thread meet in the incoming list, in
// arrival order; delayed tasks live in a heap that only the owner touches,
// so a delayed post from another thread travels there inside an immediate
// task.
class LUMO_EXPORT TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  // The runner of a queue. It holds the queue's incoming list, never the
  // queue: posting to a queue that is gone returns false. Thread-safe.
  class LUMO_EXPORT TaskRunner : public SingleThreadTaskRunner {
   public:
    explicit TaskRunner(std::shared_ptr<IncomingTaskQueue> incoming);
    ~TaskRunner() override;

    bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                         absl::Duration delay) override;
    // The same as PostDelayedTask(): this queue has no non-nestable work.
    bool PostNonNestableDelayedTask(const SourceLocation& from_here,
                                    OnceClosure task,
                                    absl::Duration delay) override;
    // True when the queue exists and is bound to the calling thread.
    bool RunsTasksInCurrentSequence() const override;

    // Tests only: posts `task` through
    // IncomingTaskQueue::PushStalledForTesting().
    bool PostStalledForTesting(
        const SourceLocation& from_here, OnceClosure task,
        const std::function<void(IncomingTaskQueue::PushStage)>& stall);

   protected:
    bool PostTaskNode(TaskNodePtr node) override;

   private:
    std::shared_ptr<IncomingTaskQueue> incoming_;
  };

  TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  // Destroys every queued task unrun, on the destroying thread.
  ~TaskQueue();

  // Stores the manager woken after posts and makes the default runner.
  // Throws std::bad_weak_ptr when the queue is not owned by a shared_ptr.
  void Init(std::weak_ptr<ThreadTaskManagerImpl> manager);
  void BindToCurrentThread();

  // The same runner on every call.
  std::shared_ptr<SingleThreadTaskRunner> GetDefaultTaskRunner();
  // A new runner on every call.
  std::shared_ptr<SingleThreadTaskRunner> CreateTaskRunner();

  // Owning thread only.
  std::optional<PendingTask> TakeNextImmediateTask();
  std::optional<PendingTask> TakeNextReadyDelayedTask();
  void MoveReadyDelayedTasksToWorkQueue(absl::Duration now);
  bool HasTaskToRunImmediately(absl::Duration now) const;
  // Whether a delayed task waits, due or not.
  bool HasDelayedTasks() const {
    return !delayed_queue_.empty() || !ready_queue_.empty();
  }
  // Whether the oldest due delayed task has waited behind immediate work for
  // `kMaxDueTaskWait` or more since `now` first found it due: then it runs
  // before the next immediate task, so that a stream of immediate work
  // (chunked work reposting itself, a steady flow of posts) delays due
  // delayed tasks and timers by a bounded time only.
  bool HasOverdueReadyTask(absl::Duration now) const {
    return !ready_queue_.empty() &&
           now - ready_queue_.front().due_since >= kMaxDueTaskWait;
  }
  static constexpr absl::Duration kMaxDueTaskWait = absl::Milliseconds(10);
  // Zero when work waits; a short wait (100 us at most) when the next task
  // is held up by a post that has not linked it yet. Otherwise announces to
  // posters that the owner is about to sleep (see IncomingTaskQueue), so
  // call it last before sleeping.
  absl::Duration GetNextScheduledWakeUpDelay(absl::Duration now);
  bool IsEmpty() const;
  unsigned int NumberOfPendingTasks() const;

  // Called by the owner as its manager dies: closes the incoming list (posts
  // from then on fail and no post touches the manager any more) and
  // destroys every queued task unrun on the calling thread.
  void Shutdown();

 private:
  friend class IncomingTaskQueue;

  void PushDelayedTaskFromMainThread(TaskNodePtr node);
  // What GetNextScheduledWakeUpDelay() reports while a post holds up the
  // next task: zero at first, then a short sleep.
  absl::Duration WaitForStalledPost(absl::Duration now);
  static bool HeapLess(const TaskNode* a, const TaskNode* b);

  // Owned by the runners too.
  std::shared_ptr<IncomingTaskQueue> incoming_;
  // A delayed task that has come due, and the first `now` that found it
  // due.
  struct ReadyTask {
    TaskNode* node;
    absl::Duration due_since;
  };

  // The owner's. A heap ordered by RunsAfter() (earliest run time at the
  // front), and the delayed tasks that have come due, in order.
  std::vector<TaskNode*> delayed_queue_;
  TaskList<ReadyTask> ready_queue_;
  // Stamped on every delayed task as it enters the heap, so that tasks with
  // one run time leave it in the order they were posted. Wraps around;
  // RunsAfter() compares by difference.
  unsigned int next_sequence_number_ = 0;
  // Passes in a row that found the next task held up by its post.
  int link_waits_ = 0;
  bool shut_down_ = false;

  std::shared_ptr<TaskRunner> default_task_runner_;
};

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_TASK_TASK_QUEUE_H_
