#ifndef LUMO_TASK_THREAD_CHECKER_H_
#define LUMO_TASK_THREAD_CHECKER_H_

#include <mutex>

#include "lumo/base/export.h"

namespace lumo {

// Tells whether code runs on the thread an object belongs to. Bound to the
// constructing thread; once detached it binds again to the next thread that
// asks. All methods are thread-safe.
class LUMO_EXPORT ThreadChecker {
 public:
  ThreadChecker();
  ~ThreadChecker() = default;

  // Moving binds a detached source to the calling thread first, then takes
  // its thread and leaves the source detached.
  ThreadChecker(ThreadChecker&& other);
  ThreadChecker& operator=(ThreadChecker&& other);

  bool IsCalledOnValidThread() const;
  void DetachFromThread();

 private:
  // Takes the thread of `other` (binding it first) and detaches it.
  unsigned int TakeThreadFrom(ThreadChecker& other);

  mutable std::mutex lock_;
  mutable unsigned int thread_id_;
};

}  // namespace lumo

#endif  // LUMO_TASK_THREAD_CHECKER_H_
