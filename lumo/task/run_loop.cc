#include "lumo/task/run_loop.h"

#include "lumo/task/internal/thread_slots.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {

RunLoop::Delegate::~Delegate() {
  if (!registered_) return;
  ThreadLocalStorage::Slot& slot = internal::CurrentRunLoopDelegateSlot();
  if (slot.Get() == this) slot.Set(nullptr);
}

// static
void RunLoop::RegisterDelegateForCurrentThread(Delegate* delegate) {
  internal::CurrentRunLoopDelegateSlot().Set(delegate);
  delegate->registered_ = true;
}

RunLoop::RunLoop()
    : delegate_(
          static_cast<Delegate*>(internal::CurrentRunLoopDelegateSlot().Get())),
      origin_task_runner_(ThreadTaskRunnerHandle::IsSet()
                              ? ThreadTaskRunnerHandle::Get()
                              : nullptr),
      proxy_(std::make_shared<Proxy>(this)) {}

RunLoop::RunLoop(const RunLoop& other) = default;

RunLoop::~RunLoop() {
  // A copy may keep the proxy alive; it must not name a dead loop.
  if (proxy_->run_loop == this) proxy_->run_loop = nullptr;
}

void RunLoop::Run() {
  if (quit_called_ || delegate_ == nullptr) return;
  RunLoop* outer = delegate_->active_run_loop_;
  delegate_->active_run_loop_ = this;
  running_ = true;
  delegate_->Run();
  running_ = false;
  delegate_->active_run_loop_ = outer;
  // The enclosing loop was quit while this one ran: its quit could only be
  // recorded then, so deliver it now that it is innermost again.
  if (outer != nullptr && outer->quit_called_ && outer->running_) {
    delegate_->Quit();
  }
}

void RunLoop::Quit() {
  std::weak_ptr<Proxy> weak_proxy = proxy_;
  if (origin_task_runner_ &&
      !origin_task_runner_->RunsTasksInCurrentSequence()) {
    origin_task_runner_->PostTask(
        SourceLocation::CreateFromHere("Quit", "lumo/task/run_loop.cc", 71),
        [weak_proxy] { QuitOnOriginThread(weak_proxy); });
    return;
  }
  QuitOnOriginThread(weak_proxy);
}

std::function<void()> RunLoop::QuitClosure() {
  std::weak_ptr<Proxy> weak_proxy = proxy_;
  std::shared_ptr<SingleThreadTaskRunner> origin = origin_task_runner_;
  return [weak_proxy, origin] {
    if (!origin || origin->RunsTasksInCurrentSequence()) {
      QuitOnOriginThread(weak_proxy);
      return;
    }
    origin->PostTask(SourceLocation::CreateFromHere(
                         "operator ()", "lumo/task/run_loop.cc", 88),
                     [weak_proxy] { QuitOnOriginThread(weak_proxy); });
  };
}

// static
void RunLoop::QuitOnOriginThread(const std::weak_ptr<Proxy>& weak_proxy) {
  std::shared_ptr<Proxy> proxy = weak_proxy.lock();
  if (proxy && proxy->run_loop != nullptr) proxy->run_loop->QuitNow();
}

void RunLoop::QuitNow() {
  quit_called_ = true;
  // Only the innermost running loop can be ended now; an outer one is ended
  // when the loops inside it return (see Run()).
  if (running_ && delegate_ != nullptr && delegate_->active_run_loop_ == this) {
    delegate_->Quit();
  }
}

}  // namespace lumo
