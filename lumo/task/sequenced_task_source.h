#ifndef LUMO_TASK_SEQUENCED_TASK_SOURCE_H_
#define LUMO_TASK_SEQUENCED_TASK_SOURCE_H_

#include <optional>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/task/task_queue.h"

namespace lumo::internal {

// Where a controller takes its tasks from. Called on the bound thread only.
class LUMO_EXPORT SequencedTaskSource {
 public:
  virtual ~SequencedTaskSource() = default;
  // The next task to run at `now`, or none.
  virtual std::optional<PendingTask> SelectNextTask(absl::Duration now) = 0;
  virtual void DidRunTask() = 0;
  // Zero when work waits, infinite when nothing is scheduled, else the time
  // until the next delayed task.
  virtual absl::Duration DelayTillNextTask(absl::Duration now) = 0;
  // Called when the pump is idle; true when that produced more work.
  virtual bool OnSystemIdle() = 0;
  // Whether a delayed task waits, due or not. Without one, which task runs
  // next does not depend on the time, and the controller need not read the
  // clock for it.
  virtual bool HasDelayedTasks() const { return true; }
};

}  // namespace lumo::internal

#endif  // LUMO_TASK_SEQUENCED_TASK_SOURCE_H_
