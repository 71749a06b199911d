/*
 * Maps a pump type to a newly allocated pump owned by the caller.
 */
#include "lumo/task/event_pump.h"

#include "lumo/task/event_pump_default.h"
#include "lumo/task/event_pump_io_libuv.h"

namespace lumo {

std::unique_ptr<EventPump> EventPump::Create(EventPumpType type) {
  switch (type) {
    case EventPumpType::kDefault:
      return std::make_unique<EventPumpDefault>();
    case EventPumpType::kIO:
      return std::make_unique<EventPumpIOLibUV>();
  }
  // Reached only by a value outside the enum, such as a cast 2.
  return nullptr;
}

}  // namespace lumo
