#ifndef LUMO_TASK_TASK_NODE_H_
#define LUMO_TASK_TASK_NODE_H_

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/base/source_location.h"

namespace lumo::internal {

// One queued task: where it was posted, when it is due and the callable
// itself, stored inline. The poster allocates it once and the queue links it
// into its lists through `next`, so a post copies no task record and boxes no
// closure a second time. Made by MakeTaskNode(); ends by RunAndDestroy() or
// Destroy(), exactly once, on whichever thread holds it then.
class TaskNode {
 public:
  TaskNode(const TaskNode&) = delete;
  TaskNode& operator=(const TaskNode&) = delete;

  // Runs the task, then destroys the node (also when the task throws).
  void RunAndDestroy() { finish_(this, true); }
  // Destroys the task unrun, and the node.
  void Destroy() { finish_(this, false); }

  // The link of whichever list holds the node; written by the poster that
  // appends the node after it, read by the queue's owner.
  std::atomic<TaskNode*> next{nullptr};
  SourceLocation location;
  // Zero for an immediate task, else the scheduling-clock time it becomes due.
  absl::Duration run_time;
  int sequence_number = 0;

 protected:
  using Finish = void (*)(TaskNode* node, bool run);
  TaskNode(const SourceLocation& location, absl::Duration run_time,
           Finish finish)
      : location(location), run_time(run_time), finish_(finish) {}
  ~TaskNode() = default;

 private:
  Finish finish_;
};

// The memory of task nodes. Blocks come from a cache of the allocating
// thread and go back to it when they are freed, from whichever thread: the
// thread that runs tasks never frees into the poster's malloc arena, which
// would contend with that poster's next allocation. Thread-safe.
LUMO_EXPORT void* AllocateTaskNodeMemory(size_t size);
LUMO_EXPORT void FreeTaskNodeMemory(void* memory);
// The alignment of the memory AllocateTaskNodeMemory() returns.
inline constexpr size_t kTaskNodeMemoryAlignment = 16;

// The node of a callable of type F.
template <class F>
class TaskNodeFor final : public TaskNode {
 public:
  // Over-aligned callables take the plain allocator.
  static constexpr bool kCached = alignof(F) <= kTaskNodeMemoryAlignment;

  template <class G>
  TaskNodeFor(const SourceLocation& location, absl::Duration run_time, G&& task)
      : TaskNode(location, run_time, &FinishNode),
        task_(std::forward<G>(task)) {}

  template <class G>
  static TaskNodeFor* New(const SourceLocation& location,
                          absl::Duration run_time, G&& task) {
    if constexpr (kCached) {
      struct Memory {
        void* block;
        ~Memory() {
          if (block != nullptr) FreeTaskNodeMemory(block);
        }
      } memory{AllocateTaskNodeMemory(sizeof(TaskNodeFor))};
      auto* node = new (memory.block)
          TaskNodeFor(location, run_time, std::forward<G>(task));
      memory.block = nullptr;
      return node;
    } else {
      return new TaskNodeFor(location, run_time, std::forward<G>(task));
    }
  }

 private:
  static void FinishNode(TaskNode* node, bool run) {
    // Destroys the node when the task returns, or when it throws.
    struct Finish {
      TaskNodeFor* self;
      ~Finish() {
        if constexpr (kCached) {
          self->~TaskNodeFor();
          FreeTaskNodeMemory(self);
        } else {
          delete self;
        }
      }
    } finish{static_cast<TaskNodeFor*>(node)};
    if (!run) return;
    // An empty closure is a caller's mistake; it is skipped, not run.
    if constexpr (std::is_constructible_v<bool, F&>) {
      if (!static_cast<bool>(finish.self->task_)) return;
    }
    std::move(finish.self->task_)();
  }

  F task_;
};

// Ends a node that nobody ran.
struct TaskNodeDeleter {
  void operator()(TaskNode* node) const { node->Destroy(); }
};
using TaskNodePtr = std::unique_ptr<TaskNode, TaskNodeDeleter>;

template <class F>
TaskNodePtr MakeTaskNode(const SourceLocation& location,
                         absl::Duration run_time, F&& task) {
  return TaskNodePtr(TaskNodeFor<std::decay_t<F>>::New(location, run_time,
                                                       std::forward<F>(task)));
}

}  // namespace lumo::internal

#endif  // LUMO_TASK_TASK_NODE_H_
