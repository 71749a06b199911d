#ifndef LUMO_TASK_RUN_LOOP_THREAD_H_
#define LUMO_TASK_RUN_LOOP_THREAD_H_

#include <memory>
#include <mutex>
#include <string>

#include "lumo/base/export.h"
#include "lumo/task/event.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/task_runner.h"

namespace lumo {

class RunLoop;

namespace internal {
class ThreadTaskManagerImpl;
}

// A named thread that runs a task loop until stopped: a worker thread with
// `kDefault`, an IO thread (libuv pump, home of sockets) with `kIO`.
// Start(), Stop(), IsRunning(), GetTaskRunner() and the destructor are
// called on the owner's thread; WaitUntilStarted() and GetThreadId() from
// any thread.
class LUMO_EXPORT RunLoopThread {
 public:
  RunLoopThread(const std::string& name, EventPumpType type);
  RunLoopThread(const RunLoopThread&) = delete;
  RunLoopThread& operator=(const RunLoopThread&) = delete;
  // Stops and joins the thread.
  ~RunLoopThread();

  // Starts the thread without waiting for it. Posts to GetTaskRunner() are
  // accepted from here on and run once the thread has bound. Returns false
  // when the thread's event pump cannot be set up (an IO pump whose libuv
  // loop fails, for example at the descriptor limit), when the OS refuses
  // the thread, or when this object's thread still runs. After a false
  // return the object is as it was: in the first two cases no thread and no
  // runner exist, IsRunning() is false, and a later Start() may succeed.
  bool Start();

  // Posts a quit behind the tasks already queued and joins the thread. Tasks
  // posted after the quit are destroyed unrun. A second Stop() does nothing.
  void Stop();

  // Waits until the thread runs its loop. False at once when there is no
  // thread (never started, refused by the OS, or ended).
  bool WaitUntilStarted();

  // The thread's id; waits until the thread has one. 0 when there is no
  // thread to wait for.
  unsigned int GetThreadId() const;

  bool IsRunning() const;

  // The thread's runner, or null when there is no thread.
  std::shared_ptr<SingleThreadTaskRunner> GetTaskRunner();

  const std::string& thread_name() const { return thread_name_; }

 private:
  static void ThreadEntry(void* arg);
  void ThreadMain();
  // Owner-side reads of the manager never copy it (see GetTaskRunner()).
  bool has_manager() const;
  // Joins the thread, if there is one, without holding the thread lock
  // across the join, and clears the handle. Returns whether there was one.
  bool JoinThread();

  const EventPumpType pump_type_;
  mutable std::mutex thread_lock_;
  PlatformThread::Handle thread_;  // guarded by thread_lock_
  RunLoop* run_loop_ = nullptr;    // on the thread only
  mutable std::mutex running_lock_;
  bool running_ = false;  // guarded by running_lock_
  bool stopping_ = false;
  Event started_event_;
  const std::string thread_name_;
  // Made by Start(), taken by the thread when it binds.
  std::unique_ptr<EventPump> pump_;
  unsigned int thread_id_ = 0;
  mutable Event id_event_;
  // Written by Start() and cleared by the thread as its loop ends.
  mutable std::mutex manager_lock_;
  std::shared_ptr<internal::ThreadTaskManagerImpl> manager_;
};

}  // namespace lumo

#endif  // LUMO_TASK_RUN_LOOP_THREAD_H_
