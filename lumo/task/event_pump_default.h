#ifndef LUMO_TASK_EVENT_PUMP_DEFAULT_H_
#define LUMO_TASK_EVENT_PUMP_DEFAULT_H_

#include "lumo/base/export.h"
#include "lumo/task/event.h"
#include "lumo/task/event_pump.h"

namespace lumo {

// A pump for threads without IO: it sleeps on an Event between passes.
class LUMO_EXPORT EventPumpDefault : public EventPump {
 public:
  EventPumpDefault();
  EventPumpDefault(const EventPumpDefault&) = delete;
  EventPumpDefault& operator=(const EventPumpDefault&) = delete;
  ~EventPumpDefault() override;

  void Run(Delegate* delegate) override;
  void WakeUpForWork() override;
  // Sends no wake-up: Quit() is called on the pump's own thread.
  void Quit() override;
  EventPumpType GetType() override { return EventPumpType::kDefault; }

 private:
  bool keep_running_ = false;
  Event event_;
};

}  // namespace lumo

#endif  // LUMO_TASK_EVENT_PUMP_DEFAULT_H_
