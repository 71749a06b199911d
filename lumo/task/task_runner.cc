#include "lumo/task/task_runner.h"

namespace lumo {

bool TaskRunner::PostTask(const SourceLocation& from_here, OnceClosure task) {
  return PostDelayedTask(from_here, std::move(task), absl::ZeroDuration());
}

bool SequencedTaskRunner::PostNonNestableTask(const SourceLocation& from_here,
                                              OnceClosure task) {
  return PostNonNestableDelayedTask(from_here, std::move(task),
                                    absl::ZeroDuration());
}

bool SequencedTaskRunner::DeleteOrReleaseSoonInternal(
    const SourceLocation& from_here, void (*deleter)(const void*),
    const void* object) {
  return PostNonNestableTask(from_here, [deleter, object] { deleter(object); });
}

}  // namespace lumo
