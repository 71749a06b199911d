#ifndef LUMO_TASK_EVENT_PUMP_IO_LIBUV_H_
#define LUMO_TASK_EVENT_PUMP_IO_LIBUV_H_

#include <uv.h>

#include <memory>

#include "lumo/base/export.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/uv_handle_request_record.h"

namespace lumo {

// The pump of IO threads: it runs a libuv loop between tasks and sleeps in
// libuv, so socket events are served while the thread waits. Immediate work
// goes first: libuv is not run while immediate tasks wait. The loop's `data`
// points at the pump. Everything but WakeUpForWork() runs on the pump's
// thread.
class LUMO_EXPORT EventPumpIOLibUV : public EventPump {
 public:
  EventPumpIOLibUV();
  EventPumpIOLibUV(const EventPumpIOLibUV&) = delete;
  EventPumpIOLibUV& operator=(const EventPumpIOLibUV&) = delete;
  // Closes every handle still open on the loop (without the owners' close
  // callbacks), runs the loop until libuv reports it closed, so close
  // callbacks already requested still run, then destroys the records.
  ~EventPumpIOLibUV() override;

  void Run(Delegate* delegate) override;
  // uv_async_send(): thread-safe, and several sends coalesce into one wake-up.
  void WakeUpForWork() override;
  void Quit() override;
  EventPumpType GetType() override { return EventPumpType::kIO; }

  // Whether the libuv loop and its wake-up handle were set up. A pump that
  // failed (for example at the process's descriptor limit) cannot be woken:
  // its Run() returns at once and nothing runs on the half-made loop.
  bool is_initialized() const { return loop_ready_ && async_ready_; }

  // The loop on which the thread's sockets create their handles.
  uv_loop_t* GetUVLoop() { return &loop_; }

  void SetHandleRequestRecord(uv_handle_t* handle,
                              std::unique_ptr<UVHandleRequestRecord> record);
  std::unique_ptr<UVHandleRequestRecord> GetAndPopRequestRecord(
      uv_handle_t* handle);

 private:
  static void OnWakeUpAsync(uv_async_t* async);
  static void OnWakeUpTimer(uv_timer_t* timer);

  bool keep_running_ = true;
  uv_loop_t loop_;
  uv_async_t async_;
  bool wake_up_pending_ = false;
  // Which parts of the libuv set-up succeeded; the destructor and the
  // wake-up touch only those.
  bool loop_ready_ = false;
  bool async_ready_ = false;
  std::unique_ptr<UVHandleRequestRecordManager> records_;
};

}  // namespace lumo

#endif  // LUMO_TASK_EVENT_PUMP_IO_LIBUV_H_
