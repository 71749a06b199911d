#ifndef LUMO_TASK_EVENT_PUMP_IO_SELECT_H_
#define LUMO_TASK_EVENT_PUMP_IO_SELECT_H_

#include "lumo/base/export.h"
#include "lumo/task/event_pump.h"

namespace lumo {

// Placeholder for a select()-based IO pump: Run() returns at once and the
// other operations do nothing. EventPump::Create never makes it.
class LUMO_EXPORT EventPumpIOSelect : public EventPump {
 public:
  EventPumpIOSelect() = default;
  ~EventPumpIOSelect() override = default;

  void Run(Delegate* delegate) override {}
  void WakeUpForWork() override {}
  void Quit() override {}
  EventPumpType GetType() override { return EventPumpType::kIO; }
};

}  // namespace lumo

#endif  // LUMO_TASK_EVENT_PUMP_IO_SELECT_H_
