/*
 * Reduces the convenience posts to the two virtual delayed posts with a zero delay. Nodes and
 * objects to delete travel inside move-only closures.
 */
#include "lumo/task/task_runner.h"

#include <utility>

namespace lumo {

bool TaskRunner::PostTask(const SourceLocation& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), absl::ZeroDuration());
}

bool TaskRunner::PostTaskNode(internal::TaskNodePtr node) {
  // Copied because the node is moved into the closure and may be destroyed during the post, which
  // would leave a reference into it dangling.
  const SourceLocation location = node->location;
  return PostDelayedTask(
      location,
      [node = std::move(node)]() mutable { node.release()->RunAndDestroy(); },
      absl::ZeroDuration());
}

bool SequencedTaskRunner::PostNonNestableTask(const SourceLocation& from_here,
                                              OnceClosure task) {
  return PostNonNestableDelayedTask(from_here, std::move(task),
                                    absl::ZeroDuration());
}

bool SequencedTaskRunner::DeleteOrReleaseSoonInternal(
    const SourceLocation& from_here, void (*deleter)(const void*),
    const void* object) {
  // The closure owns the object: running it deletes the object, and so does
  // destroying it unrun (a post behind a stop, or a post that fails).
  struct Owned {
    Owned(void (*deleter)(const void*), const void* object)
        : deleter(deleter), object(object) {}
    Owned(Owned&& other) noexcept
        : deleter(other.deleter),
          object(std::exchange(other.object, nullptr)) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() {
      if (object != nullptr) deleter(object);
    }
    void (*deleter)(const void*);
    const void* object;
  };
  return PostNonNestableTask(from_here,
                             [owned = Owned(deleter, object)]() mutable {
                               // Moves the object into a local so that it dies as the task runs,
                               // not whenever the closure is destroyed.
                               Owned dying = std::move(owned);
                             });
}

}  // namespace lumo
