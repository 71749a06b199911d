/*
 * Compares the calling thread's id with a stored one under a mutex; a stored 0 means detached, and
 * the next check then claims the checker for its caller.
 */
#include "lumo/task/thread_checker.h"

#include "lumo/task/platform_thread.h"

namespace lumo {

ThreadChecker::ThreadChecker() : thread_id_(PlatformThread::GetCurrentId()) {}

ThreadChecker::ThreadChecker(ThreadChecker&& other)
    : thread_id_(TakeThreadFrom(other)) {}

ThreadChecker& ThreadChecker::operator=(ThreadChecker&& other) {
  if (this == &other) return *this;
  // The source's lock is released before this object's is taken, so no thread holds both at once.
  unsigned int id = TakeThreadFrom(other);
  std::lock_guard<std::mutex> lock(lock_);
  thread_id_ = id;
  return *this;
}

unsigned int ThreadChecker::TakeThreadFrom(ThreadChecker& other) {
  // Called only to bind a detached source. It must precede the lock below, because it takes the
  // same non-recursive mutex.
  other.IsCalledOnValidThread();
  std::lock_guard<std::mutex> lock(other.lock_);
  unsigned int id = other.thread_id_;
  other.thread_id_ = 0;
  return id;
}

bool ThreadChecker::IsCalledOnValidThread() const {
  unsigned int current = PlatformThread::GetCurrentId();
  std::lock_guard<std::mutex> lock(lock_);
  if (thread_id_ == 0) {
    thread_id_ = current;
    return true;
  }
  return thread_id_ == current;
}

void ThreadChecker::DetachFromThread() {
  std::lock_guard<std::mutex> lock(lock_);
  thread_id_ = 0;
}

}  // namespace lumo
