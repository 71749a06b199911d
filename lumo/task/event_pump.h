#ifndef LUMO_TASK_EVENT_PUMP_H_
#define LUMO_TASK_EVENT_PUMP_H_

#include <memory>

#include "absl/time/time.h"
#include "lumo/base/export.h"

namespace lumo {

enum class EventPumpType {
  kDefault = 0,  // sleeps on an Event
  kIO = 1,       // runs a libuv loop
};

// The waiting half of a task thread: Run() asks its delegate to do work and
// sleeps between passes until woken, until the next delayed task is due, or
// (IO pump) until libuv has an event. Everything but WakeUpForWork() runs on
// the pump's thread.
class LUMO_EXPORT EventPump {
 public:
  // Implemented by the thread's controller; called by the pump.
  class LUMO_EXPORT Delegate {
   public:
    struct NextWorkInfo {
      // Zero: immediate work waits. Infinite: nothing is scheduled. Else the
      // scheduling-clock time (SchedulingClockNow()) of the next delayed task.
      absl::Duration next_run_time;
      // The scheduling-clock time read when DoWork() had run its tasks; the
      // pump measures its sleep until `next_run_time` from it. Not read (zero)
      // when immediate work waits and no delayed task does.
      absl::Duration recent_now;
    };

    virtual ~Delegate() = default;
    virtual NextWorkInfo DoWork() = 0;
    // Returns true when more work appeared.
    virtual bool DoIdleWork() = 0;
    // Called before the pump sleeps.
    virtual void BeforeWait() = 0;
  };

  // Returns the pump of `type`, or null for an unknown type.
  static std::unique_ptr<EventPump> Create(EventPumpType type);

  EventPump() = default;
  EventPump(const EventPump&) = default;
  EventPump& operator=(const EventPump&) = default;
  virtual ~EventPump() = default;

  // Runs until Quit(). May be entered again from inside a task; each Run()
  // restores the running state it found, so an inner Quit() ends only the
  // inner Run().
  virtual void Run(Delegate* delegate) = 0;
  // Makes a sleeping Run() call DoWork() again. Thread-safe.
  virtual void WakeUpForWork() = 0;
  // Makes Run() return after its current step.
  virtual void Quit() = 0;
  virtual EventPumpType GetType() = 0;
};

}  // namespace lumo

#endif  // LUMO_TASK_EVENT_PUMP_H_
