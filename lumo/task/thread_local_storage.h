#ifndef LUMO_TASK_THREAD_LOCAL_STORAGE_H_
#define LUMO_TASK_THREAD_LOCAL_STORAGE_H_

#include "lumo/base/export.h"

namespace lumo {

class LUMO_EXPORT ThreadLocalStorage {
 public:
  // One thread-local pointer. Every thread starts with null. The slot must
  // outlive every thread that reads it; a failed index allocation is not
  // reported.
  class LUMO_EXPORT Slot {
   public:
    Slot();
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // The calling thread's value.
    void* Get() const;
    void Set(void* value);

   private:
    unsigned long slot_ = 0;
  };

  ThreadLocalStorage() = delete;
};

// A thread-local flag; false on every thread until that thread sets it.
class LUMO_EXPORT ThreadLocalBoolean {
 public:
  ThreadLocalBoolean() = default;
  ThreadLocalBoolean(const ThreadLocalBoolean&) = delete;
  ThreadLocalBoolean& operator=(const ThreadLocalBoolean&) = delete;

  bool Get() const { return tls_.Get() != nullptr; }
  void Set(bool value) { tls_.Set(value ? this : nullptr); }

 private:
  ThreadLocalStorage::Slot tls_;
};

}  // namespace lumo

#endif  // LUMO_TASK_THREAD_LOCAL_STORAGE_H_
