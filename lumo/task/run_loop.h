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
    // The state of the innermost RunLoop currently inside Run() on this
    // delegate.
    void* active_run_loop_ = nullptr;
  };

  // Makes `delegate` the calling thread's run-loop delegate, replacing any
  // earlier one.
  static void RegisterDelegateForCurrentThread(Delegate* delegate);

  RunLoop();
  // A copy is the same loop under another name: the copies share one state
  // (running, quit), so a quit through any of them, or through a quit
  // closure of any of them, ends the loop whichever copy runs it. The state
  // lives until the last copy is destroyed.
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

  bool is_running() const { return state_->running; }

 private:
  // Shared by the copies of a loop; posted quit tasks and quit closures hold
  // it weakly, so they do nothing once every copy is gone.
  struct State {
    bool running = false;
    bool quit_called = false;
    Delegate* delegate = nullptr;
    std::shared_ptr<SingleThreadTaskRunner> origin_task_runner;
  };

  static void QuitOnOriginThread(const std::weak_ptr<State>& state);
  static void QuitNow(State* state);

  std::shared_ptr<State> state_;
};

}  // namespace lumo

#endif  // LUMO_TASK_RUN_LOOP_H_
