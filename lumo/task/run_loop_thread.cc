#include "lumo/task/run_loop_thread.h"

#include "lumo/task/event_pump_io_libuv.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace lumo {

namespace {
constexpr ThreadPriority kRunLoopThreadPriority = ThreadPriority::kDisplay;
}

RunLoopThread::RunLoopThread(const std::string& name, EventPumpType type)
    : pump_type_(type),
      started_event_(Event::ResetPolicy::kAutomatic,
                     Event::InitState::kNotSignaled),
      thread_name_(name),
      id_event_(Event::ResetPolicy::kAutomatic,
                Event::InitState::kNotSignaled) {}

RunLoopThread::~RunLoopThread() { Stop(); }

bool RunLoopThread::has_manager() const {
  std::lock_guard<std::mutex> lock(manager_lock_);
  return manager_ != nullptr;
}

bool RunLoopThread::Start() {
  // A thread still running would lose its manager to the new one.
  if (has_manager()) return false;
  // A thread whose loop ended by itself is reaped before starting anew.
  JoinThread();
  // The pump is made here, so that a libuv set-up that fails (the process
  // at its descriptor limit) fails Start() before any thread or manager
  // exists, instead of leaving a thread with a loop that cannot run.
  std::unique_ptr<EventPump> pump = EventPump::Create(pump_type_);
  if (pump == nullptr) return false;
  if (pump->GetType() == EventPumpType::kIO &&
      !static_cast<EventPumpIOLibUV*>(pump.get())->is_initialized()) {
    return false;
  }
  pump_ = std::move(pump);
  id_event_.Reset();
  thread_id_ = 0;

  std::shared_ptr<internal::ThreadTaskManagerImpl> manager =
      internal::ThreadTaskManagerImpl::CreateUnbound();
  manager->Init();
  {
    std::lock_guard<std::mutex> lock(manager_lock_);
    manager_ = std::move(manager);
  }
  started_event_.Reset();

  std::lock_guard<std::mutex> lock(thread_lock_);
  if (!PlatformThread::Create(kRunLoopThreadPriority, 0, &ThreadEntry, this,
                              thread_)) {
    // Back to where Start() began: no runner to post to, not running, and
    // free to start again. Nothing could post to the manager yet (only this
    // thread reads it), so it dies here with nothing queued.
    std::shared_ptr<internal::ThreadTaskManagerImpl> refused;
    {
      std::lock_guard<std::mutex> manager_lock(manager_lock_);
      refused = std::move(manager_);
    }
    refused.reset();
    pump_.reset();
    return false;
  }
  return true;
}

void RunLoopThread::Stop() {
  if (stopping_) return;
  std::shared_ptr<SingleThreadTaskRunner> runner = GetTaskRunner();
  if (!runner) {
    // No manager: never started, or the loop ended by itself. Only a thread
    // that ended by itself is left to reap.
    JoinThread();
    return;
  }
  stopping_ = true;
  runner->PostTask(SourceLocation::CreateFromHere(
                       "Stop", "lumo/task/run_loop_thread.cc", 66),
                   [this] {
                     if (run_loop_ != nullptr) run_loop_->Quit();
                   });
  runner.reset();
  // The OS refused the thread: stays stopping.
  if (!JoinThread()) return;
  stopping_ = false;
}

bool RunLoopThread::JoinThread() {
  PlatformThread::Handle thread;
  {
    std::lock_guard<std::mutex> lock(thread_lock_);
    if (thread_.is_null()) return false;
    thread = thread_;
  }
  // Joined outside the lock: tasks still running on the thread may call
  // WaitUntilStarted() or GetThreadId(), which take it. Only the owner's
  // thread joins or clears the handle, so the copy stays valid meanwhile.
  PlatformThread::Join(thread);
  std::lock_guard<std::mutex> lock(thread_lock_);
  thread_ = PlatformThread::Handle();
  return true;
}

bool RunLoopThread::WaitUntilStarted() {
  if (!has_manager()) return false;
  {
    // After a refused Start() there is a manager but no thread to wait for.
    std::lock_guard<std::mutex> lock(thread_lock_);
    if (thread_.is_null()) return false;
  }
  // The event latches: it is signaled again for the next caller.
  started_event_.Wait();
  started_event_.Signal();
  return true;
}

unsigned int RunLoopThread::GetThreadId() const {
  if (!id_event_.IsSignaled()) {
    // Nothing will ever signal the id without a thread (never started, or
    // refused by the OS).
    std::lock_guard<std::mutex> lock(thread_lock_);
    if (thread_.is_null()) return 0;
  }
  id_event_.Wait();
  id_event_.Signal();
  return thread_id_;
}

bool RunLoopThread::IsRunning() const {
  if (has_manager() && !stopping_) return true;
  std::lock_guard<std::mutex> lock(running_lock_);
  return running_;
}

std::shared_ptr<SingleThreadTaskRunner> RunLoopThread::GetTaskRunner() {
  // No reference to the manager outlives the lock: the thread must hold the
  // last one, so that the manager and its queued tasks die on that thread.
  std::lock_guard<std::mutex> lock(manager_lock_);
  return manager_ ? manager_->GetTaskRunner() : nullptr;
}

// static
void RunLoopThread::ThreadEntry(void* arg) {
  static_cast<RunLoopThread*>(arg)->ThreadMain();
}

void RunLoopThread::ThreadMain() {
  thread_id_ = PlatformThread::GetCurrentId();
  id_event_.Signal();
  PlatformThread::SetCurrentName(thread_name_);

  std::shared_ptr<internal::ThreadTaskManagerImpl> manager;
  {
    std::lock_guard<std::mutex> lock(manager_lock_);
    manager = manager_;
  }
  // Handed over by Start() before the thread was created.
  manager->BindToCurrentThreadWithEventPump(std::move(pump_));
  {
    std::lock_guard<std::mutex> lock(running_lock_);
    running_ = true;
  }
  started_event_.Signal();

  {
    RunLoop run_loop;
    run_loop_ = &run_loop;
    run_loop.Run();
    {
      std::lock_guard<std::mutex> lock(running_lock_);
      running_ = false;
    }
    {
      std::lock_guard<std::mutex> lock(manager_lock_);
      manager_.reset();
    }
    // The last reference: the manager, its queue with every task still in
    // it (unrun), the controller and the pump die here, on this thread.
    manager.reset();
    run_loop_ = nullptr;
  }
}

}  // namespace lumo
