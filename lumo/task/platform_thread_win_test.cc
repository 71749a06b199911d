// What Windows sees of the threads the library starts and names.

#include <winternl.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/base/internal/windows_include.h"
#include "lumo/task/event.h"
#include "lumo/task/platform_thread.h"
#include "lumo/task/run_loop_thread.h"
#include "lumo/task/task_runner.h"

namespace lumo {
namespace {

// The calling thread's description as the system keeps it, through
// GetThreadDescription (looked up: older systems lack it).
std::wstring CurrentThreadDescription() {
  using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  static const auto get_description =
      reinterpret_cast<GetThreadDescriptionFunction>(
          reinterpret_cast<void*>(GetProcAddress(
              GetModuleHandleA("kernel32.dll"), "GetThreadDescription")));
  if (get_description == nullptr) return L"<no GetThreadDescription>";
  PWSTR text = nullptr;
  if (FAILED(get_description(GetCurrentThread(), &text))) return L"<failed>";
  std::wstring description = text ? text : L"";
  LocalFree(text);
  return description;
}

struct DescriptionProbe {
  std::string name;
  std::wstring description;
};

void DescribeThread(void* arg) {
  auto* probe = static_cast<DescriptionProbe*>(arg);
  PlatformThread::SetCurrentName(probe->name);
  probe->description = CurrentThreadDescription();
}

TEST(PlatformThreadWinTest, NamesReadBackThroughGetThreadDescription) {
  struct Case {
    std::string name;
    std::wstring description;
  };
  const Case cases[] = {
      {"io", L"io"},
      // Nothing is cut: Windows keeps long descriptions.
      {"a-much-longer-thread-name", L"a-much-longer-thread-name"},
      // One UTF-16 unit per byte, the bytes the debugger convention passes.
      {"ab\xc3\xa9", std::wstring{L'a', L'b', wchar_t{0xC3}, wchar_t{0xA9}}},
  };
  for (const Case& c : cases) {
    DescriptionProbe probe{c.name, L""};
    PlatformThread::Handle handle;
    ASSERT_TRUE(PlatformThread::Create(ThreadPriority::kNormal, 0,
                                       &DescribeThread, &probe, handle));
    PlatformThread::Join(handle);
    EXPECT_TRUE(probe.description == c.description) << c.name;
  }
}

TEST(PlatformThreadWinTest, RunLoopThreadIsDescribedByItsName) {
  RunLoopThread thread("lumo-described-io", EventPumpType::kIO);
  ASSERT_TRUE(thread.Start());
  ASSERT_TRUE(thread.WaitUntilStarted());
  std::wstring description;
  unsigned int id = 0;
  Event done;
  thread.GetTaskRunner()->PostTask(FROM_HERE, [&] {
    description = CurrentThreadDescription();
    id = GetCurrentThreadId();
    done.Signal();
  });
  done.Wait();
  thread.Stop();
  EXPECT_TRUE(description == L"lumo-described-io");
  EXPECT_EQ(id, thread.GetThreadId());
}

// With a debugger attached, naming also raises the debuggers' naming
// exception; the library swallows it when no debugger takes it. Setting the
// PEB's flag makes IsDebuggerPresent() true without one.
class ScopedPretendDebugger {
 public:
  ScopedPretendDebugger() : peb_(NtCurrentTeb()->ProcessEnvironmentBlock) {
    saved_ = peb_->BeingDebugged;
    peb_->BeingDebugged = 1;
  }
  ~ScopedPretendDebugger() { peb_->BeingDebugged = saved_; }
  ScopedPretendDebugger(const ScopedPretendDebugger&) = delete;
  ScopedPretendDebugger& operator=(const ScopedPretendDebugger&) = delete;

 private:
  PPEB peb_;
  BYTE saved_;
};

struct SeenNameException {
  int count = 0;
  ULONG_PTR arguments[4] = {};
  DWORD argument_count = 0;
};
SeenNameException seen;

LONG CALLBACK WatchNameException(EXCEPTION_POINTERS* info) {
  if (info->ExceptionRecord->ExceptionCode == 0x406D1388) {
    ++seen.count;
    seen.argument_count = info->ExceptionRecord->NumberParameters;
    for (DWORD i = 0; i < 4 && i < seen.argument_count; ++i) {
      seen.arguments[i] = info->ExceptionRecord->ExceptionInformation[i];
    }
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

TEST(PlatformThreadWinTest, DebuggerIsToldTheNameAndTheProcessGoesOn) {
  ScopedPretendDebugger debugger;
  ASSERT_TRUE(IsDebuggerPresent());
  // The first call installs the library's handler; the watcher goes in
  // front of it and passes every exception on.
  PlatformThread::SetCurrentName("lumo-first");
  PVOID watcher = AddVectoredExceptionHandler(1, &WatchNameException);
  ASSERT_NE(watcher, nullptr);
  seen = SeenNameException();
  PlatformThread::SetCurrentName("lumo-debugged");
  RemoveVectoredExceptionHandler(watcher);
  ASSERT_EQ(seen.count, 1);
  ASSERT_EQ(seen.argument_count, 4u);
  EXPECT_EQ(seen.arguments[0], 0x1000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(seen.arguments[1]),
               "lumo-debugged");
  EXPECT_EQ(seen.arguments[2], static_cast<ULONG_PTR>(GetCurrentThreadId()));
  EXPECT_EQ(seen.arguments[3], 0u);
  EXPECT_STREQ(PlatformThread::GetCurrentName(), "lumo-debugged");
}

TEST(PlatformThreadWinTest, NoExceptionWithoutADebugger) {
  ASSERT_FALSE(IsDebuggerPresent());
  PVOID watcher = AddVectoredExceptionHandler(1, &WatchNameException);
  ASSERT_NE(watcher, nullptr);
  seen = SeenNameException();
  PlatformThread::SetCurrentName("lumo-undebugged");
  RemoveVectoredExceptionHandler(watcher);
  EXPECT_EQ(seen.count, 0);
}

}  // namespace
}  // namespace lumo
