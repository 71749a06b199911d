// POSIX side of PlatformThread and PlatformThreadLocal (pthreads).

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>

#include "lumo/task/platform_thread.h"

namespace lumo {

namespace {

static_assert(sizeof(pthread_t) <= sizeof(std::uintptr_t),
              "pthread_t must fit in PlatformThread::Handle");

// The kernel keeps 15 bytes of a thread name plus its terminator.
constexpr size_t kMaxKernelNameLength = 15;

// Carries Create()'s arguments through the single pointer that pthreads passes on. The priority
// travels with it but is never read.
struct ThreadStartRecord {
  void (*func)(void*);
  void* arg;
  ThreadPriority priority;
};

void DeleteThreadName(void* name) { delete static_cast<std::string*>(name); }

// The per-thread name lives in its own key whose destructor frees the string
// when a thread that the library did not start ends with a name set.
pthread_key_t ThreadNameKey() {
  // A function-local static is initialised once even when several threads arrive together, so they
  // all share one key.
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, &DeleteThreadName);
    return k;
  }();
  return key;
}

void FreeCurrentName() {
  pthread_key_t key = ThreadNameKey();
  DeleteThreadName(pthread_getspecific(key));
  // Without this the key's destructor would free the same string again when the thread ends.
  pthread_setspecific(key, nullptr);
}

void* ThreadFunc(void* param) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(param);
  void (*func)(void*) = record->func;
  void* arg = record->arg;
  // Freed before the function runs, so the record does not leak if that function ends the thread
  // without returning.
  delete record;
  func(arg);
  FreeCurrentName();
  return nullptr;
}

// Cuts `name` to at most `max` bytes without splitting a UTF-8 sequence.
std::string KernelName(const std::string& name, size_t max) {
  if (name.size() <= max) return name;
  size_t end = max;
  // Looks at the first byte to be cut. While it is a continuation byte (10xxxxxx) the cut would
  // fall inside a character, so it moves back. With 14 ASCII bytes, C3 A9 and z, and a limit of
  // 15, byte 15 is A9, so the end becomes 14; byte 14 is C3, a lead byte, and 14 bytes are kept.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
    --end;
  }
  return name.substr(0, end);
}

}  // namespace

bool PlatformThread::Create(ThreadPriority priority, unsigned int stack_size,
                            void (*func)(void*), void* arg, Handle& handle) {
  auto* record = new ThreadStartRecord{func, arg, priority};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (stack_size != 0) {
    size_t size = stack_size;
    // pthread_attr_setstacksize rejects sizes under this minimum, so a small request such as 100
    // is raised to it.
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    pthread_attr_setstacksize(&attr, size);
  }
  pthread_t thread;
  // On success the record belongs to the new thread, which may already have deleted it when this
  // call returns; it may be touched here only on failure.
  int rv = pthread_create(&thread, &attr, &ThreadFunc, record);
  pthread_attr_destroy(&attr);
  if (rv != 0) {
    delete record;
    return false;
  }
  handle.platform_handle = static_cast<std::uintptr_t>(thread);
  return true;
}

void PlatformThread::Join(const Handle& handle) {
  // The handle is const and keeps its value after a join or detach, so the null check does not
  // catch a second call. The caller must join or detach each thread once.
  if (handle.is_null()) return;
  pthread_join(static_cast<pthread_t>(handle.platform_handle), nullptr);
}

void PlatformThread::Detach(const Handle& handle) {
  if (handle.is_null()) return;
  pthread_detach(static_cast<pthread_t>(handle.platform_handle));
}

unsigned int PlatformThread::GetCurrentId() {
  // gettid() is a system call; each thread asks once.
  thread_local const unsigned int id =
      static_cast<unsigned int>(syscall(SYS_gettid));
  return id;
}

void PlatformThread::SetCurrentName(const std::string& name) {
  pthread_key_t key = ThreadNameKey();
  auto* stored = static_cast<std::string*>(pthread_getspecific(key));
  // The first name allocates the string and later names reuse it; it is freed when the thread
  // ends.
  if (stored == nullptr) {
    stored = new std::string(name);
    pthread_setspecific(key, stored);
  } else {
    *stored = name;
  }
  // pthread_setname_np refuses a name that is too long instead of shortening it, so the cut has to
  // happen first.
  std::string kernel_name = KernelName(name, kMaxKernelNameLength);
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

const char* PlatformThread::GetCurrentName() {
  auto* stored =
      static_cast<std::string*>(pthread_getspecific(ThreadNameKey()));
  if (stored == nullptr || stored->empty()) return nullptr;
  return stored->c_str();
}

void PlatformThread::YieldCurrent() { sched_yield(); }

bool PlatformThreadLocal::AllocateTLS(unsigned long* key) {
  pthread_key_t k;
  // No destructor is registered, so a value still set when its thread ends is not freed; that is
  // up to whoever stored it.
  if (pthread_key_create(&k, nullptr) != 0) return false;
  *key = static_cast<unsigned long>(k);
  return true;
}

void PlatformThreadLocal::FreeTLS(unsigned long key) {
  pthread_key_delete(static_cast<pthread_key_t>(key));
}

void* PlatformThreadLocal::GetTLSValue(unsigned long key) {
  return pthread_getspecific(static_cast<pthread_key_t>(key));
}

void PlatformThreadLocal::SetTLSValue(unsigned long key, void* value) {
  pthread_setspecific(static_cast<pthread_key_t>(key), value);
}

}  // namespace lumo
