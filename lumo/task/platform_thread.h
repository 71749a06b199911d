#ifndef LUMO_TASK_PLATFORM_THREAD_H_
#define LUMO_TASK_PLATFORM_THREAD_H_

#include <cstdint>
#include <string>

#include "absl/time/time.h"
#include "lumo/base/export.h"

namespace lumo {

// Handed to a new thread together with its function; it is never applied to
// the OS thread. Scoped, so that its names stay clear of the
// THREAD_PRIORITY_* macros of <windows.h>.
enum class ThreadPriority {
  kNormal = 0,
  kAboveNormal = 1,
  kDisplay = 2,
  kRealtimeAudio = 3,
};

// Static wrappers over the OS thread calls. Thread ids are never 0; 0 stands
// for "no thread". All functions are safe from any thread.
class LUMO_EXPORT PlatformThread {
 public:
  // The OS handle of a started thread; null when no thread is attached.
  struct Handle {
    std::uintptr_t platform_handle = 0;
    bool is_null() const { return platform_handle == 0; }
  };

  PlatformThread() = delete;

  // Starts a thread that runs `func(arg)`. A `stack_size` of 0 takes the
  // system's default. Returns true and fills `handle` on success; returns
  // false and leaves `handle` unchanged when the OS refuses.
  static bool Create(ThreadPriority priority, unsigned int stack_size,
                     void (*func)(void*), void* arg, Handle& handle);

  // Waits without limit for the thread to end and releases its handle.
  static void Join(const Handle& handle);

  // Releases the handle; the thread runs on.
  static void Detach(const Handle& handle);

  // The OS id of the calling thread (the same value as lumo::GetCurrentId()).
  static unsigned int GetCurrentId();

  // Stores `name` as the calling thread's name and hands it to the OS: Linux
  // keeps at most its first 15 bytes; Windows takes it as the thread's
  // description (one UTF-16 unit per byte) and, when a debugger is attached,
  // tells the debugger. GetCurrentName() returns it in full.
  static void SetCurrentName(const std::string& name);

  // The calling thread's stored name, or null when none (or an empty one) was
  // set. The pointer stays valid until the name changes or the thread ends.
  static const char* GetCurrentName();

  static ThreadPriority GetCurrentThreadPriority() {
    return ThreadPriority::kNormal;
  }

  static void Sleep(absl::Duration duration);

  // Gives up the rest of the calling thread's time slice.
  static void YieldCurrent();
};

// Raw thread-local indices. A fresh index reads as null on every thread.
class LUMO_EXPORT PlatformThreadLocal {
 public:
  PlatformThreadLocal() = delete;

  // Returns false when the OS has no index left; `key` is then untouched.
  static bool AllocateTLS(unsigned long* key);
  static void FreeTLS(unsigned long key);
  static void* GetTLSValue(unsigned long key);
  static void SetTLSValue(unsigned long key, void* value);
};

}  // namespace lumo

#endif  // LUMO_TASK_PLATFORM_THREAD_H_
