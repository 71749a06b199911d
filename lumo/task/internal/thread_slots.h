#ifndef LUMO_TASK_INTERNAL_THREAD_SLOTS_H_
#define LUMO_TASK_INTERNAL_THREAD_SLOTS_H_

#include "lumo/task/thread_local_storage.h"

namespace lumo::internal {

// Process-wide per-thread registrations of the task system. Each thread
// reads and writes only its own value.
ThreadLocalStorage::Slot& CurrentManagerSlot();  // ThreadTaskManagerImpl*
ThreadLocalStorage::Slot& CurrentRunLoopDelegateSlot();  // RunLoop::Delegate*
ThreadLocalStorage::Slot&
CurrentTaskRunnerHandleSlot();  // ThreadTaskRunnerHandle*

}  // namespace lumo::internal

#endif  // LUMO_TASK_INTERNAL_THREAD_SLOTS_H_
