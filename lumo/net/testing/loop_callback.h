#ifndef LUMO_NET_TESTING_LOOP_CALLBACK_H_
#define LUMO_NET_TESTING_LOOP_CALLBACK_H_

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "lumo/base/source_location.h"
#include "lumo/net/completion_once_callback.h"
#include "lumo/net/io_buffer.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/stream_socket.h"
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

// Reads up to `n` bytes from `socket`, running the loop as needed; fewer
// only when the stream ends or fails first.
inline std::string ReadFully(StreamSocket* socket, size_t n) {
  std::string out;
  while (out.size() < n) {
    const int want = static_cast<int>(n - out.size());
    auto buf = std::make_shared<IOBuffer>(want);
    LoopCallback callback;
    const int rv =
        callback.GetResult(socket->Read(buf, want, callback.callback()));
    if (rv <= 0) break;
    out.append(buf->data(), rv);
  }
  return out;
}

// Writes all of `data` to `socket`, running the loop as needed: the byte
// count, or the first failure.
inline int WriteFully(StreamSocket* socket, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    auto buf = std::make_shared<StringIOBuffer>(data.substr(done));
    LoopCallback callback;
    const int rv = callback.GetResult(socket->Write(
        buf, static_cast<int>(data.size() - done), callback.callback()));
    if (rv <= 0) return rv;
    done += rv;
  }
  return static_cast<int>(done);
}

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_LOOP_CALLBACK_H_
