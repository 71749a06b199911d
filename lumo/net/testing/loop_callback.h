#ifndef LUMO_NET_TESTING_LOOP_CALLBACK_H_
#define LUMO_NET_TESTING_LOOP_CALLBACK_H_

#include <deque>
#include <functional>

#include "absl/time/time.h"
#include "lumo/base/source_location.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/net_errors.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo {
namespace testing {

// Records completion results on the thread whose loop the test runs itself
// (a ScopedTaskThread bound to the test's own thread), and runs that loop
// until a result is in.
class LoopCallback {
 public:
  // What a wait gives when no result came in time.
  static constexpr int kTimedOut = -100000;

  CompletionOnceCallback callback() {
    return [this](int result) {
      results_.push_back(result);
      if (quit_) quit_();
    };
  }

  // `rv` unless it is ERR_IO_PENDING; then the next result.
  int GetResult(int rv, absl::Duration limit = absl::Seconds(30)) {
    return rv == ERR_IO_PENDING ? WaitForResult(limit) : rv;
  }

  int WaitForResult(absl::Duration limit = absl::Seconds(30)) {
    if (results_.empty()) {
      RunLoop loop;
      quit_ = loop.QuitClosure();
      ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE,
                                                     loop.QuitClosure(), limit);
      loop.Run();
      quit_ = nullptr;
    }
    if (results_.empty()) return kTimedOut;
    const int result = results_.front();
    results_.pop_front();
    return result;
  }

  bool has_result() const { return !results_.empty(); }

 private:
  std::deque<int> results_;
  std::function<void()> quit_;
};

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_LOOP_CALLBACK_H_
