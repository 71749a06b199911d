#ifndef LUMO_TASK_TASK_QUEUE_H_
#define LUMO_TASK_TASK_QUEUE_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/base/source_location.h"
#include "lumo/task/callback.h"
#include "lumo/task/internal/task_list.h"
#include "lumo/task/task_runner.h"

namespace lumo {

// The task clock: wall-clock time since the Unix epoch, truncated to whole
// milliseconds. Every run time and "now" of the task system is a value of it.
LUMO_EXPORT absl::Duration TaskClockNow();

namespace internal {

class ThreadTaskManagerImpl;

// A queued task. Move-only; destroying it destroys the closure unrun.
struct LUMO_EXPORT PendingTask {
  PendingTask(const SourceLocation& location, OnceClosure task,
              absl::Duration run_time);
  PendingTask(PendingTask&& other) = default;
  PendingTask& operator=(PendingTask&& other) = default;
  ~PendingTask();

  SourceLocation location;
  OnceClosure task;
  // Zero for an immediate task, else the task-clock time it becomes due.
  absl::Duration run_time;
  int sequence_number = 0;
};

// Inverted so that a max-heap keeps the earliest run time on top. Equal run
// times compare by a wrapping difference of sequence numbers (signed
// overflow would be undefined), so the order survives wrap-around.
inline bool operator<(const PendingTask& a, const PendingTask& b) {
  if (a.run_time < b.run_time) return false;
  if (a.run_time > b.run_time) return true;
  const int difference =
      static_cast<int>(static_cast<unsigned int>(a.sequence_number) -
                       static_cast<unsigned int>(b.sequence_number));
  return difference > 0;
}

// The task queue of one thread. Any thread posts to it through its runners;
// only the owning thread (the one that called BindToCurrentThread) takes
// tasks out. Immediate tasks from every thread meet in one locked incoming
// list, which the owner swaps with its private work list in one step;
// delayed tasks live in a heap that only the owner touches, so a delayed
// post from another thread travels there inside an immediate task.
class LUMO_EXPORT TaskQueue : public std::enable_shared_from_this<TaskQueue> {
 public:
  // The runner of a queue. It holds the queue weakly: posting to a queue
  // that is gone returns false. Thread-safe.
  class LUMO_EXPORT TaskRunner : public SingleThreadTaskRunner {
   public:
    explicit TaskRunner(std::weak_ptr<TaskQueue> queue);
    ~TaskRunner() override;

    bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                         absl::Duration delay) override;
    // The same as PostDelayedTask(): this queue has no non-nestable work.
    bool PostNonNestableDelayedTask(const SourceLocation& from_here,
                                    OnceClosure task,
                                    absl::Duration delay) override;
    // True when the queue exists and is bound to the calling thread.
    bool RunsTasksInCurrentSequence() const override;

   private:
    std::weak_ptr<TaskQueue> queue_;
  };

  TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;
  // Destroys every queued task unrun, on the destroying thread.
  ~TaskQueue();

  // Stores the manager woken after each post and makes the default runner.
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
  absl::Duration GetNextScheduledWakeUpDelay(absl::Duration now);
  bool IsEmpty() const;
  unsigned int NumberOfPendingTasks() const;

  // Called by the owner as its manager dies: destroys every queued task
  // unrun on the calling thread and drops tasks posted from then on. A
  // poster may hold the queue alive for a moment after its manager let go;
  // without this the queued tasks could die on that poster's thread.
  void Shutdown();

 private:
  using TaskDeque = TaskList<PendingTask>;

  void PushTask(const SourceLocation& location, OnceClosure&& task,
                absl::Duration delay);
  // Returns whether the owner must be woken for this task.
  bool PushImmediateTask(const SourceLocation& location, OnceClosure&& task);
  void PushDelayedTaskFromMainThread(PendingTask&& pending_task);
  bool IsOwnerThread() const;
  void WakeUpManager();
  // When the work list is empty, swaps in the incoming list. Returns whether
  // the work list then holds a task.
  bool ReloadWorkQueue();

  // The fields fall in groups on separate cache lines, so that producers
  // (who write the incoming group) and the owner (who writes its own lists)
  // do not invalidate each other's lines.
  static constexpr size_t kCacheLine = 64;

  // Written by every poster: the lock and the incoming list share one cache
  // line, so a post moves one line for both. The work list is exchanged
  // with it by swapping their storage pointers.
  alignas(kCacheLine) mutable std::mutex incoming_lock_;
  std::vector<PendingTask> incoming_queue_;  // guarded by incoming_lock_

  // The owner's.
  alignas(kCacheLine) std::unique_ptr<TaskDeque> work_queue_;
  // A heap ordered by operator< (earliest run time at the front).
  std::unique_ptr<std::vector<PendingTask>> delayed_queue_;
  std::unique_ptr<TaskDeque> ready_queue_;

  // Set up once, then only read.
  alignas(kCacheLine) std::shared_ptr<TaskRunner> default_task_runner_;
  // Written once, by Shutdown(); read by posters under incoming_lock_.
  bool shut_down_ = false;  // guarded by incoming_lock_
  std::weak_ptr<ThreadTaskManagerImpl> manager_;
  // Posters wake the manager through this pointer instead of locking
  // `manager_`: a strong reference taken by a poster could make the manager
  // (its pump, its registrations) die on the poster's thread. Shutdown()
  // closes the pointer and waits for the wake-ups in progress, so it is
  // never used after the manager's destructor has begun.
  ThreadTaskManagerImpl* manager_for_wake_up_ = nullptr;
  std::atomic<bool> wake_up_closed_{false};
  // Written once by the owner, read by posting threads.
  std::atomic<unsigned int> thread_id_{0};

  alignas(kCacheLine) std::atomic<int> wake_ups_in_progress_{0};
};

}  // namespace internal
}  // namespace lumo

#endif  // LUMO_TASK_TASK_QUEUE_H_
