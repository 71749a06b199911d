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

RunLoop::RunLoop() : state_(std::make_shared<State>()) {
  state_->delegate =
      static_cast<Delegate*>(internal::CurrentRunLoopDelegateSlot().Get());
  if (ThreadTaskRunnerHandle::IsSet()) {
    state_->origin_task_runner = ThreadTaskRunnerHandle::Get();
  }
}

RunLoop::RunLoop(const RunLoop& other) = default;

RunLoop::~RunLoop() = default;

void RunLoop::Run() {
  // Held for the whole run: a task may destroy the copy that runs.
  std::shared_ptr<State> state = state_;
  Delegate* delegate = state->delegate;
  if (state->quit_called || delegate == nullptr) return;
  auto* outer = static_cast<State*>(delegate->active_run_loop_);
  delegate->active_run_loop_ = state.get();
  // A copy run inside one of the loop's own tasks is the same loop nested in
  // itself: when it returns, the enclosing run of the loop still runs.
  const bool was_running = state->running;
  state->running = true;
  delegate->Run();
  state->running = was_running;
  delegate->active_run_loop_ = outer;
  // The enclosing loop was quit while this one ran: its quit could only be
  // recorded then, so deliver it now that it is innermost again.
  if (outer != nullptr && outer->quit_called && outer->running) {
    delegate->Quit();
  }
}

void RunLoop::Quit() {
  std::weak_ptr<State> weak_state = state_;
  const std::shared_ptr<SingleThreadTaskRunner>& origin =
      state_->origin_task_runner;
  if (origin && !origin->RunsTasksInCurrentSequence()) {
    origin->PostTask(
        SourceLocation::CreateFromHere("Quit", "lumo/task/run_loop.cc", 71),
        [weak_state] { QuitOnOriginThread(weak_state); });
    return;
  }
  QuitOnOriginThread(weak_state);
}

std::function<void()> RunLoop::QuitClosure() {
  std::weak_ptr<State> weak_state = state_;
  std::shared_ptr<SingleThreadTaskRunner> origin = state_->origin_task_runner;
  return [weak_state, origin] {
    if (!origin || origin->RunsTasksInCurrentSequence()) {
      QuitOnOriginThread(weak_state);
      return;
    }
    origin->PostTask(SourceLocation::CreateFromHere(
                         "operator ()", "lumo/task/run_loop.cc", 88),
                     [weak_state] { QuitOnOriginThread(weak_state); });
  };
}

// static
void RunLoop::QuitOnOriginThread(const std::weak_ptr<State>& weak_state) {
  std::shared_ptr<State> state = weak_state.lock();
  if (state) QuitNow(state.get());
}

// static
void RunLoop::QuitNow(State* state) {
  state->quit_called = true;
  // Only the innermost running loop can be ended now; an outer one is ended
  // when the loops inside it return (see Run()).
  if (state->running && state->delegate != nullptr &&
      state->delegate->active_run_loop_ == state) {
    state->delegate->Quit();
  }
}

}  // namespace lumo
