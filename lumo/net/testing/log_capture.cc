/*
 * Installs a raw logger sink that stores records in a vector and sets the logger level to 0, until
 * the destructor clears the sinks and puts the level back. A mutex guards the vector, and the
 * queries search a copy of it.
 */
#include "lumo/net/testing/log_capture.h"

#include "lumo/base/logging.h"

namespace lumo {
namespace testing {

LogCapture::LogCapture() : saved_level_(GetLoggerLevel()) {
  // The logger formats nothing unless a line sink is installed.
  SetLoggerSinks([](std::string) {});
  SetRawLoggerSink([this](int level, std::string file, int line,
                          std::string function, std::string message) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back({level, std::move(file), std::move(message)});
  });
  SetLoggerLevel(0);
}

LogCapture::~LogCapture() {
  SetRawLoggerSink(nullptr);
  SetLoggerSinks(nullptr);
  SetLoggerLevel(saved_level_);
}

std::vector<LogCapture::Record> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<LogCapture::Record> LogCapture::RecordsFrom(
    const std::string& file) const {
  std::vector<Record> out;
  // records() takes the mutex itself, so this must not run with the mutex held; the loop then
  // works on the copy without blocking the sink.
  for (const Record& record : records()) {
    if (record.file == file) out.push_back(record);
  }
  return out;
}

int LogCapture::Count(int level, const std::string& message) const {
  int count = 0;
  for (const Record& record : records()) {
    if (record.level == level && record.message == message) ++count;
  }
  return count;
}

}  // namespace testing
}  // namespace lumo
