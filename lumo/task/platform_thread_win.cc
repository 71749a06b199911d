// Windows side of PlatformThread and PlatformThreadLocal (kernel32 threads
// and TLS indices).

#include <memory>
#include <string>

#include "lumo/base/internal/windows_include.h"
#include "lumo/task/platform_thread.h"

namespace lumo {

namespace {

static_assert(sizeof(HANDLE) <= sizeof(std::uintptr_t),
              "HANDLE must fit in PlatformThread::Handle");

struct ThreadStartRecord {
  void (*func)(void*);
  void* arg;
  ThreadPriority priority;
};

// The per-thread name: an owned std::string* in a TLS index of its own, made
// once per process and never freed.
DWORD ThreadNameIndex() {
  static const DWORD index = TlsAlloc();
  return index;
}

void FreeCurrentName() {
  const DWORD index = ThreadNameIndex();
  if (index == TLS_OUT_OF_INDEXES) return;
  delete static_cast<std::string*>(TlsGetValue(index));
  TlsSetValue(index, nullptr);
}

DWORD WINAPI ThreadFunc(LPVOID param) {
  ThreadStartRecord* record = static_cast<ThreadStartRecord*>(param);
  void (*func)(void*) = record->func;
  void* arg = record->arg;
  delete record;
  func(arg);
  FreeCurrentName();
  return 0;
}

// SetThreadDescription (Windows 10 1607 and later), looked up once: older
// systems lack it, so the library must not import it.
using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFunction LookUpSetThreadDescription() {
  static const SetThreadDescriptionFunction function = [] {
    HMODULE kernel32 = GetModuleHandleA("Kernel32.dll");
    if (kernel32 == nullptr) return SetThreadDescriptionFunction(nullptr);
    // GetProcAddress returns a generic function pointer; the detour through
    // void* keeps compilers from warning about the cast between types.
    return reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void*>(
            GetProcAddress(kernel32, "SetThreadDescription")));
  }();
  return function;
}

// The debuggers' thread-naming convention: an exception with this code whose
// arguments carry the name. A debugger takes it on first chance and
// continues; without one it would end the process, so the handler below
// swallows it.
constexpr DWORD kSetThreadNameException = 0x406D1388;
constexpr ULONG_PTR kThreadNameInfoType = 0x1000;

LONG CALLBACK SwallowThreadNameException(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == kSetThreadNameException) {
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void TellDebugger(const std::string& name) {
  static PVOID const handler =
      AddVectoredExceptionHandler(1, &SwallowThreadNameException);
  if (handler == nullptr) return;
  const ULONG_PTR arguments[4] = {
      kThreadNameInfoType, reinterpret_cast<ULONG_PTR>(name.c_str()),
      static_cast<ULONG_PTR>(GetCurrentThreadId()), 0};
  RaiseException(kSetThreadNameException, 0, 4, arguments);
}

}  // namespace

bool PlatformThread::Create(ThreadPriority priority, unsigned int stack_size,
                            void (*func)(void*), void* arg, Handle& handle) {
  auto* record = new ThreadStartRecord{func, arg, priority};
  const DWORD flags = stack_size != 0 ? STACK_SIZE_PARAM_IS_A_RESERVATION : 0;
  HANDLE thread =
      CreateThread(nullptr, stack_size, &ThreadFunc, record, flags, nullptr);
  if (thread == nullptr) {
    // Why the system refused is not reported; the caller sees false.
    (void)GetLastError();
    delete record;
    return false;
  }
  handle.platform_handle = reinterpret_cast<std::uintptr_t>(thread);
  return true;
}

void PlatformThread::Join(const Handle& handle) {
  if (handle.is_null()) return;
  HANDLE thread = reinterpret_cast<HANDLE>(handle.platform_handle);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

void PlatformThread::Detach(const Handle& handle) {
  if (handle.is_null()) return;
  CloseHandle(reinterpret_cast<HANDLE>(handle.platform_handle));
}

unsigned int PlatformThread::GetCurrentId() {
  return static_cast<unsigned int>(GetCurrentThreadId());
}

void PlatformThread::SetCurrentName(const std::string& name) {
  const DWORD index = ThreadNameIndex();
  if (index != TLS_OUT_OF_INDEXES) {
    auto* stored = static_cast<std::string*>(TlsGetValue(index));
    if (stored == nullptr) {
      TlsSetValue(index, new std::string(name));
    } else {
      *stored = name;
    }
  }
  if (SetThreadDescriptionFunction set_description =
          LookUpSetThreadDescription()) {
    // One UTF-16 unit per byte, as the debugger convention below passes the
    // bytes: both show the same text.
    std::wstring wide(name.size(), L'\0');
    for (size_t i = 0; i < name.size(); ++i) {
      wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
    }
    set_description(GetCurrentThread(), wide.c_str());
  }
  if (IsDebuggerPresent()) TellDebugger(name);
}

const char* PlatformThread::GetCurrentName() {
  const DWORD index = ThreadNameIndex();
  if (index == TLS_OUT_OF_INDEXES) return nullptr;
  auto* stored = static_cast<std::string*>(TlsGetValue(index));
  if (stored == nullptr || stored->empty()) return nullptr;
  return stored->c_str();
}

void PlatformThread::YieldCurrent() { ::Sleep(0); }

bool PlatformThreadLocal::AllocateTLS(unsigned long* key) {
  const DWORD index = TlsAlloc();
  if (index == TLS_OUT_OF_INDEXES) return false;
  *key = static_cast<unsigned long>(index);
  return true;
}

void PlatformThreadLocal::FreeTLS(unsigned long key) {
  TlsFree(static_cast<DWORD>(key));
}

void* PlatformThreadLocal::GetTLSValue(unsigned long key) {
  return TlsGetValue(static_cast<DWORD>(key));
}

void PlatformThreadLocal::SetTLSValue(unsigned long key, void* value) {
  TlsSetValue(static_cast<DWORD>(key), value);
}

}  // namespace lumo
