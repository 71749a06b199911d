#ifndef LUMO_TASK_TASK_RUNNER_H_
#define LUMO_TASK_TASK_RUNNER_H_

#include <memory>
#include <type_traits>
#include <utility>

#include "absl/time/time.h"
#include "lumo/base/export.h"
#include "lumo/base/source_location.h"
#include "lumo/task/callback.h"
#include "lumo/task/task_node.h"

namespace lumo {

// Something tasks can be posted to. Runners are held by std::shared_ptr and
// may be shared between threads: every method is thread-safe. Tasks posted
// from one thread run in posting order; tasks from different threads run in
// the order in which they arrived.
class LUMO_EXPORT TaskRunner {
 public:
  // Queues `task` to run after `delay` (zero: as soon as possible). Returns
  // false, and destroys `task` unrun before returning, when the target is
  // gone. A true result does not promise that the task will run: a thread
  // that has stopped destroys its queued tasks unrun.
  virtual bool PostDelayedTask(const SourceLocation& from_here,
                               OnceClosure task, absl::Duration delay) = 0;

  bool PostTask(const SourceLocation& from_here, OnceClosure task);

  // The same for any other move-constructible callable (a lambda, say): the
  // callable is stored inside the queued task itself, so the post allocates
  // once however large its captures are.
  template <class F, class = std::enable_if_t<
                         std::is_class_v<std::decay_t<F>> &&
                         !std::is_same_v<std::decay_t<F>, OnceClosure> &&
                         std::is_invocable_v<std::decay_t<F>&&>>>
  bool PostTask(const SourceLocation& from_here, F&& task) {
    return PostTaskNode(internal::MakeTaskNode(from_here, absl::ZeroDuration(),
                                               std::forward<F>(task)));
  }

 protected:
  // Runners are destroyed through the std::shared_ptr that made them.
  virtual ~TaskRunner() = default;

  // Queues a task made by the template PostTask() to run as soon as possible.
  // The same contract as PostDelayedTask() with a zero delay (on false the
  // node has been destroyed unrun). This default wraps the node in a
  // OnceClosure; the task queue's runner links the node in as it is.
  virtual bool PostTaskNode(internal::TaskNodePtr node);
};

// A runner whose tasks run one at a time, in order.
class LUMO_EXPORT SequencedTaskRunner : public TaskRunner {
 public:
  bool PostDelayedTask(const SourceLocation& from_here, OnceClosure task,
                       absl::Duration delay) override = 0;
  // Like PostDelayedTask(), for tasks that must not run in a nested loop.
  virtual bool PostNonNestableDelayedTask(const SourceLocation& from_here,
                                          OnceClosure task,
                                          absl::Duration delay) = 0;
  // True when called from the sequence that runs this runner's tasks.
  virtual bool RunsTasksInCurrentSequence() const = 0;

  bool PostNonNestableTask(const SourceLocation& from_here, OnceClosure task);

  // Deletes `object` in a task on this runner. The task owns the object: if
  // it is destroyed unrun (posted behind a stop) the object dies with it, on
  // this runner's thread; if the post fails (false) the object is deleted
  // before this returns, on the calling thread.
  template <class T>
  bool DeleteSoon(const SourceLocation& from_here, const T* object) {
    return DeleteOrReleaseSoonInternal(from_here, &DeleteObject<T>, object);
  }
  template <class T, class D>
  bool DeleteSoon(const SourceLocation& from_here,
                  std::unique_ptr<T, D> object) {
    return DeleteSoon(from_here, object.release());
  }

  // Drops `object`'s reference in a task on this runner, so that if it is
  // the last one the object dies there. Like DeleteSoon(), the reference is
  // dropped even when the task never runs or the post fails.
  template <class T>
  bool ReleaseSoon(const SourceLocation& from_here,
                   std::shared_ptr<T>&& object) {
    if (!object) return true;
    auto* holder = new std::shared_ptr<T>(std::move(object));
    return DeleteOrReleaseSoonInternal(from_here, &ReleaseObject<T>, holder);
  }

 protected:
  ~SequencedTaskRunner() override = default;

 private:
  template <class T>
  static void DeleteObject(const void* object) {
    delete static_cast<const T*>(object);
  }
  template <class T>
  static void ReleaseObject(const void* holder) {
    delete static_cast<const std::shared_ptr<T>*>(holder);
  }

  bool DeleteOrReleaseSoonInternal(const SourceLocation& from_here,
                                   void (*deleter)(const void*),
                                   const void* object);
};

// A runner whose tasks all run on one thread.
class LUMO_EXPORT SingleThreadTaskRunner : public SequencedTaskRunner {
 public:
  bool BelongsToCurrentThread() const { return RunsTasksInCurrentSequence(); }

 protected:
  ~SingleThreadTaskRunner() override = default;
};

// The deleter of smart pointers whose object must die on `task_runner`'s
// thread: it posts the deletion there (DeleteSoon(), so the object is never
// leaked).
struct LUMO_EXPORT OnTaskRunnerDeleter {
  explicit OnTaskRunnerDeleter(std::shared_ptr<SequencedTaskRunner> task_runner)
      : task_runner(std::move(task_runner)) {}
  ~OnTaskRunnerDeleter() = default;
  OnTaskRunnerDeleter(OnTaskRunnerDeleter&&) = default;
  OnTaskRunnerDeleter& operator=(OnTaskRunnerDeleter&&) = default;

  template <class T>
  void operator()(const T* ptr) const {
    if (ptr != nullptr && task_runner) task_runner->DeleteSoon(FROM_HERE, ptr);
  }

  std::shared_ptr<SequencedTaskRunner> task_runner;
};

}  // namespace lumo

#endif  // LUMO_TASK_TASK_RUNNER_H_
