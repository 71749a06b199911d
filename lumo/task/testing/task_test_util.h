#ifndef LUMO_TASK_TESTING_TASK_TEST_UTIL_H_
#define LUMO_TASK_TESTING_TASK_TEST_UTIL_H_

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "lumo/task/event_pump.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/thread_task_manager_impl.h"

namespace lumo::testing {

// Names the instances of a test parameterised by pump type "Default" and
// "IO".
inline std::string PumpTypeName(
    const ::testing::TestParamInfo<EventPumpType>& info) {
  return info.param == EventPumpType::kIO ? "IO" : "Default";
}

// Binds a fresh task manager with a real pump to the calling thread for the
// lifetime of the object, so a test body can post tasks and run loops.
class ScopedTaskThread {
 public:
  explicit ScopedTaskThread(EventPumpType type = EventPumpType::kDefault)
      : manager_(internal::ThreadTaskManagerImpl::CreateUnbound()) {
    manager_->Init();
    manager_->BindToCurrentThreadWithEventPump(EventPump::Create(type));
  }
  ScopedTaskThread(const ScopedTaskThread&) = delete;
  ScopedTaskThread& operator=(const ScopedTaskThread&) = delete;

  std::shared_ptr<SingleThreadTaskRunner> runner() {
    return manager_->GetTaskRunner();
  }
  internal::ThreadTaskManagerImpl* manager() { return manager_.get(); }

  // Runs every task posted so far (and the tasks those post before the end
  // marker), then returns.
  void RunUntilIdle() {
    RunLoop loop;
    runner()->PostTask(FROM_HERE, loop.QuitClosure());
    loop.Run();
  }

  // Runs tasks (and, on an IO thread, libuv events) for about `duration`.
  void RunFor(absl::Duration duration) {
    RunLoop loop;
    runner()->PostDelayedTask(FROM_HERE, loop.QuitClosure(), duration);
    loop.Run();
  }

  // Destroys the manager now (with every task still queued).
  void Reset() { manager_.reset(); }

 private:
  std::shared_ptr<internal::ThreadTaskManagerImpl> manager_;
};

}  // namespace lumo::testing

#endif  // LUMO_TASK_TESTING_TASK_TEST_UTIL_H_
