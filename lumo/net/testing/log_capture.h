#ifndef LUMO_NET_TESTING_LOG_CAPTURE_H_
#define LUMO_NET_TESTING_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

namespace lumo {
namespace testing {

// Collects every log record (threshold 0) while it lives, from any thread,
// and restores the previous sinks and threshold when destroyed. One at a
// time per process.
class LogCapture {
 public:
  struct Record {
    int level;
    std::string file;
    std::string message;
  };

  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  std::vector<Record> records() const;
  // Records whose file is `file` (as the logger passes it).
  std::vector<Record> RecordsFrom(const std::string& file) const;
  // How many records carry exactly `message` at `level`.
  int Count(int level, const std::string& message) const;

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
  int saved_level_;
};

}  // namespace testing
}  // namespace lumo

#endif  // LUMO_NET_TESTING_LOG_CAPTURE_H_
