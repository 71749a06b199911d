#ifndef LUMO_TASK_TASK_NODE_H_
#define LUMO_TASK_TASK_NODE_H_

#include <atomic>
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
  // Zero for an immediate task, else the task-clock time it becomes due.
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

// The node of a callable of type F.
template <class F>
class TaskNodeFor final : public TaskNode {
 public:
  template <class G>
  TaskNodeFor(const SourceLocation& location, absl::Duration run_time, G&& task)
      : TaskNode(location, run_time, &FinishNode),
        task_(std::forward<G>(task)) {}

 private:
  static void FinishNode(TaskNode* node, bool run) {
    std::unique_ptr<TaskNodeFor> self(static_cast<TaskNodeFor*>(node));
    if (!run) return;
    // An empty closure is a caller's mistake; it is skipped, not run.
    if constexpr (std::is_constructible_v<bool, F&>) {
      if (!static_cast<bool>(self->task_)) return;
    }
    std::move(self->task_)();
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
  return TaskNodePtr(new TaskNodeFor<std::decay_t<F>>(location, run_time,
                                                      std::forward<F>(task)));
}

}  // namespace lumo::internal

#endif  // LUMO_TASK_TASK_NODE_H_
