#ifndef LUMO_NET_TESTING_CONNECT_JOB_TEST_UTIL_H_
#define LUMO_NET_TESTING_CONNECT_JOB_TEST_UTIL_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "lumo/base/logging.h"
#include "lumo/base/source_location.h"
#include "lumo/net/connect_job.h"
#include "lumo/net/ip_endpoint.h"
#include "lumo/net/net_errors.h"
#include "lumo/net/stream_socket.h"
#include "lumo/net/tcp_server_socket.h"
#include "lumo/task/run_loop.h"
#include "lumo/task/thread_task_runner_handle.h"

namespace lumo::testing {

// Collects every log line (level 0 and up) while it lives, then puts the
// previous sink and level back.
class ScopedLogCapture {
 public:
  ScopedLogCapture()
      : previous_sink_(GetLoggerSink()), previous_level_(GetLoggerLevel()) {
    SetLoggerLevel(0);
    SetLoggerSinks([this](std::string line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    });
  }
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture() {
    SetLoggerSinks(previous_sink_);
    SetLoggerLevel(previous_level_);
  }

  // The number of lines whose message (the text after the header's "|")
  // contains `text`.
  int Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& line : lines_) {
      const size_t bar = line.find('|');
      if (bar != std::string::npos && line.find(text, bar) != std::string::npos)
        ++count;
    }
    return count;
  }
  bool Contains(const std::string& text) const { return Count(text) > 0; }

  // The number of lines whose message is exactly `message`.
  int CountExact(const std::string& message) const {
    return CountIf([&](std::string_view m) { return m == message; });
  }
  // Whether some line's message starts with `prefix`.
  bool HasMessageStartingWith(const std::string& prefix) const {
    return CountIf([&](std::string_view m) {
             return m.substr(0, prefix.size()) == prefix;
           }) > 0;
  }

  // The lines, one per call of the sink, with their trailing newline cut
  // and the header before the message dropped.
  template <typename Predicate>
  int CountIf(Predicate predicate) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (const std::string& line : lines_) {
      std::string_view view(line);
      const size_t bar = view.find('|');
      if (bar == std::string_view::npos) continue;
      view.remove_prefix(bar + 1);
      if (!view.empty() && view.back() == '\n') view.remove_suffix(1);
      if (predicate(view)) ++count;
    }
    return count;
  }

  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const std::string& line : lines_) all += line;
    return all;
  }

 private:
  LoggerSink previous_sink_;
  int previous_level_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A loopback TCP listener that accepts every connection and keeps it open.
// Lives on the IO thread of the test.
class TestListener {
 public:
  TestListener() = default;
  TestListener(const TestListener&) = delete;
  TestListener& operator=(const TestListener&) = delete;

  // Listens on `address` (port 0 lets the system choose) and starts
  // accepting. OK or the failure.
  int Listen(const IPEndPoint& address) {
    int rv = server_.Listen(address, 16);
    if (rv != OK) return rv;
    rv = server_.GetLocalAddress(&endpoint_);
    if (rv != OK) return rv;
    AcceptNext();
    return OK;
  }

  const IPEndPoint& endpoint() const { return endpoint_; }
  uint16_t port() const { return endpoint_.port(); }
  int accepted() const { return static_cast<int>(accepted_.size()); }

 private:
  void AcceptNext() {
    while (true) {
      const int rv =
          server_.Accept(&pending_, [this](int result) { OnAccepted(result); });
      if (rv == ERR_IO_PENDING) return;
      if (rv != OK) return;
      accepted_.push_back(std::move(pending_));
    }
  }

  void OnAccepted(int result) {
    if (result != OK) return;
    accepted_.push_back(std::move(pending_));
    AcceptNext();
  }

  TCPServerSocket server_;
  IPEndPoint endpoint_;
  std::unique_ptr<StreamSocket> pending_;
  std::vector<std::unique_ptr<StreamSocket>> accepted_;
};

// Records the reports of connect jobs and runs the current thread's loop
// until one arrives. The calling thread must have a bound task manager.
class TestConnectJobDelegate : public ConnectJob::Delegate {
 public:
  // What WaitForResult returns when no report came in time.
  static constexpr int kNoReport = 1;

  void OnConnectJobComplete(int result, ConnectJob* job) override {
    ++reports_;
    result_ = result;
    reported_job_ = job;
    report_time_ = absl::Now();
    if (take_socket_ && result == OK) socket_ = job->PassSocket();
    // The job may be destroyed inside its own report.
    job_to_destroy_.reset();
    if (quit_) quit_();
  }

  // Makes the report destroy `job`.
  void DestroyJobOnReport(std::unique_ptr<ConnectJob> job) {
    job_to_destroy_ = std::move(job);
  }
  // Makes a successful report take the job's socket.
  void set_take_socket(bool take) { take_socket_ = take; }

  // Runs the loop until a report has arrived or `limit` has passed; the
  // result, or kNoReport.
  int WaitForResult(absl::Duration limit = absl::Seconds(30)) {
    if (reports_ == 0) {
      RunLoop loop;
      quit_ = loop.QuitClosure();
      ThreadTaskRunnerHandle::Get()->PostDelayedTask(FROM_HERE,
                                                     loop.QuitClosure(), limit);
      loop.Run();
      quit_ = nullptr;
    }
    return reports_ > 0 ? result_ : kNoReport;
  }

  // Runs the loop for `duration`, whatever happens meanwhile.
  static void RunFor(absl::Duration duration) {
    RunLoop loop;
    ThreadTaskRunnerHandle::Get()->PostDelayedTask(
        FROM_HERE, loop.QuitClosure(), duration);
    loop.Run();
  }

  int reports() const { return reports_; }
  int result() const { return result_; }
  ConnectJob* reported_job() const { return reported_job_; }
  absl::Time report_time() const { return report_time_; }
  std::unique_ptr<StreamSocket>& socket() { return socket_; }

 private:
  int reports_ = 0;
  int result_ = kNoReport;
  ConnectJob* reported_job_ = nullptr;
  absl::Time report_time_;
  bool take_socket_ = false;
  std::unique_ptr<StreamSocket> socket_;
  std::unique_ptr<ConnectJob> job_to_destroy_;
  std::function<void()> quit_;
};

}  // namespace lumo::testing

#endif  // LUMO_NET_TESTING_CONNECT_JOB_TEST_UTIL_H_
