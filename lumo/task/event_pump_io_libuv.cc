#include "lumo/task/event_pump_io_libuv.h"

#include <cstdlib>

namespace lumo {

EventPumpIOLibUV::EventPumpIOLibUV()
    : records_(std::make_unique<UVHandleRequestRecordManager>()) {
  loop_.data = nullptr;
  if (uv_loop_init(&loop_) != 0) return;
  loop_ready_ = true;
  if (uv_async_init(&loop_, &async_, &OnWakeUpAsync) != 0) return;
  async_ready_ = true;
  uv_handle_set_data(reinterpret_cast<uv_handle_t*>(&async_), this);
  loop_.data = this;
}

EventPumpIOLibUV::~EventPumpIOLibUV() {
  if (!loop_ready_) {
    records_.reset();
    return;
  }
  if (async_ready_) uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
  uv_walk(
      &loop_,
      [](uv_handle_t* handle, void*) {
        // uv_close() must not be called twice on a handle, so those already closing are skipped.
        if (!uv_is_closing(handle)) uv_close(handle, nullptr);
      },
      nullptr);
  // Close callbacks requested earlier run here; record callbacks find the
  // pump through loop_.data while the records still exist.
  for (;;) {
    int pending = uv_run(&loop_, UV_RUN_NOWAIT);
    // uv_loop_close() reports busy while a handle is open or still closing, so the loop runs again
    // until both calls return 0.
    int closed = uv_loop_close(&loop_);
    if (pending == 0 && closed == 0) break;
  }
  records_.reset();
}

void EventPumpIOLibUV::Run(Delegate* delegate) {
  if (!is_initialized()) return;
  const bool outer_keep_running = keep_running_;
  keep_running_ = true;
  for (;;) {
    Delegate::NextWorkInfo info = delegate->DoWork();
    const bool immediate = info.next_run_time == absl::ZeroDuration();
    if (!keep_running_) break;
    if (immediate || wake_up_pending_) {
      wake_up_pending_ = false;
      continue;
    }

    // Serve IO that is ready without sleeping.
    uv_run(&loop_, UV_RUN_NOWAIT);
    const bool woken = wake_up_pending_;
    wake_up_pending_ = false;
    if (!keep_running_) break;
    if (woken) continue;

    const bool more = delegate->DoIdleWork();
    if (!keep_running_) break;
    if (more) continue;

    uv_timer_t* timer = nullptr;
    if (info.next_run_time != absl::InfiniteDuration()) {
      absl::Duration wait = info.recent_now < info.next_run_time
                                ? info.next_run_time - info.recent_now
                                : absl::ZeroDuration();
      // libuv counts whole milliseconds. Rounded down, a wait with a
      // fraction would end before the task is due and the pump would spin
      // through zero-length timers until the millisecond turns.
      const int64_t wait_ms =
          absl::ToInt64Milliseconds(absl::Ceil(wait, absl::Milliseconds(1)));
      timer = static_cast<uv_timer_t*>(std::malloc(sizeof(uv_timer_t)));
      uv_timer_init(&loop_, timer);
      uv_timer_start(timer, &OnWakeUpTimer, static_cast<uint64_t>(wait_ms), 0);
    }
    uv_run(&loop_, UV_RUN_ONCE);
    if (timer != nullptr) {
      uv_timer_stop(timer);
      uv_close(reinterpret_cast<uv_handle_t*>(timer),
               &UVHandleCloseCallbackFree);
    }
    if (!keep_running_) break;
  }
  keep_running_ = outer_keep_running;
}

void EventPumpIOLibUV::WakeUpForWork() {
  // A pump whose async handle failed to initialise cannot be woken.
  if (async_ready_) uv_async_send(&async_);
}

void EventPumpIOLibUV::Quit() {
  keep_running_ = false;
  WakeUpForWork();
}

void EventPumpIOLibUV::SetHandleRequestRecord(
    uv_handle_t* handle, std::unique_ptr<UVHandleRequestRecord> record) {
  records_->SetRequestRecord(handle, std::move(record));
}

std::unique_ptr<UVHandleRequestRecord> EventPumpIOLibUV::GetAndPopRequestRecord(
    uv_handle_t* handle) {
  return records_->GetAndPopRequestRecord(handle);
}

void EventPumpIOLibUV::OnWakeUpAsync(uv_async_t* async) {
  auto* pump = static_cast<EventPumpIOLibUV*>(
      uv_handle_get_data(reinterpret_cast<uv_handle_t*>(async)));
  if (pump == nullptr) return;
  pump->wake_up_pending_ = true;
  // Ends the current uv_run() early so that Run() gets back to DoWork().
  uv_stop(async->loop);
}

void EventPumpIOLibUV::OnWakeUpTimer(uv_timer_t* timer) {
  uv_stop(timer->loop);
}

}  // namespace lumo
