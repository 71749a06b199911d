#ifndef LUMO_TASK_RUN_LOOP_H_
#define LUMO_TASK_RUN_LOOP_H_

#include <functional>
#include <memory>

#include "lumo/base/export.h"
#include "lumo/task/task_runner.h"

namespace lumo {

// Runs the current thread's task loop until it is quit. Construct, Run() and
// destroy it on a thread whose task manager is bound; Quit() and the quit
// closure work from any thread. Run loops nest: a task may run another
// RunLoop, and quitting the inner one returns to the outer one.
class LUMO_EXPORT RunLoop {
 public:
  // What a RunLoop drives: the thread's controller. One per thread,
  // registered there.
  class LUMO_EXPORT Delegate {
   public:
    Delegate() = default;
    Delegate(const Delegate&) = delete;
    Delegate& operator=(const Delegate&) = delete;
    // Clears the thread's registration if it names this delegate.
    virtual ~Delegate();

    virtual void Run() = 0;
    virtual void Quit() = 0;

   private:
    friend class RunLoop;
    bool registered_ = false;
    // The innermost RunLoop currently inside Run() on this delegate.
    RunLoop* active_run_loop_ = nullptr;
  };

  // Makes `delegate` the calling thread's run-loop delegate, replacing any
  // earlier one.
  static void RegisterDelegateForCurrentThread(Delegate* delegate);

  RunLoop();
  // A copy shares the source's quit target: quitting through the copy quits
  // the source.
  RunLoop(const RunLoop& other);
  RunLoop& operator=(const RunLoop&) = delete;
  ~RunLoop();

  // Runs tasks until quit. Returns at once when quit was already called or
  // the thread has no delegate.
  void Run();

  // Quits the loop. On the loop's thread it takes effect after the running
  // task; from another thread it is posted to the loop's thread and runs
  // after the tasks posted before it. A quit that comes before Run() makes
  // Run() return at once. Thread-safe.
  void Quit();

  // A closure that quits this loop; it may run on any thread, any number of
  // times, and does nothing once the loop is gone.
  std::function<void()> QuitClosure();

  bool is_running() const { return running_; }

 private:
  // The quit target shared with posted quit tasks and quit closures, which
  // hold it weakly.
  struct Proxy {
    explicit Proxy(RunLoop* run_loop) : run_loop(run_loop) {}
    RunLoop* run_loop;
  };

  static void QuitOnOriginThread(const std::weak_ptr<Proxy>& proxy);
  void QuitNow();

  bool running_ = false;
  bool quit_called_ = false;
  Delegate* delegate_ = nullptr;
  std::shared_ptr<SingleThreadTaskRunner> origin_task_runner_;
  std::shared_ptr<Proxy> proxy_;
};

}  // namespace lumo

#endif  // LUMO_TASK_RUN_LOOP_H_
