#include "lumo/task/thread_local_storage.h"

#include "lumo/task/internal/thread_slots.h"
#include "lumo/task/platform_thread.h"

namespace lumo {

ThreadLocalStorage::Slot::Slot() { PlatformThreadLocal::AllocateTLS(&slot_); }

ThreadLocalStorage::Slot::~Slot() { PlatformThreadLocal::FreeTLS(slot_); }

void* ThreadLocalStorage::Slot::Get() const {
  return PlatformThreadLocal::GetTLSValue(slot_);
}

void ThreadLocalStorage::Slot::Set(void* value) {
  PlatformThreadLocal::SetTLSValue(slot_, value);
}

namespace internal {

// The slots are made on first use and never freed: threads may read them
// until the process ends.
ThreadLocalStorage::Slot& CurrentManagerSlot() {
  static ThreadLocalStorage::Slot* slot = new ThreadLocalStorage::Slot();
  return *slot;
}

ThreadLocalStorage::Slot& CurrentRunLoopDelegateSlot() {
  static ThreadLocalStorage::Slot* slot = new ThreadLocalStorage::Slot();
  return *slot;
}

ThreadLocalStorage::Slot& CurrentTaskRunnerHandleSlot() {
  static ThreadLocalStorage::Slot* slot = new ThreadLocalStorage::Slot();
  return *slot;
}

}  // namespace internal
}  // namespace lumo
