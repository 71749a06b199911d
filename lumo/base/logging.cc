#include "lumo/base/logging.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "lumo/base/local_time_internal.h"
#include "lumo/base/no_destructor.h"
#include "lumo/base/system_util.h"

namespace lumo {

namespace {

// The process-wide logger state. The threshold is atomic; the sink slots sit
// behind a mutex so that the host may replace them while other threads log
// (each statement copies the sink it uses and calls it outside the lock).
class FmtLiteLog {
 public:
  static FmtLiteLog& Get() {
    // A function-local static is constructed once even when several threads make the first call
    // together.
    static NoDestructor<FmtLiteLog> logger_fmtlite;
    return *logger_fmtlite;
  }

  void set_level(int level) { level_.exchange(level); }
  int level() const { return level_.load(); }

  // Lets IsLogEnabled answer without the mutex or a copy of the sink. The answer may be stale by
  // the time internalLog runs, so that function tests its own copy again.
  bool has_line_sink() const {
    return has_line_sink_.load(std::memory_order_acquire);
  }

  void SetLineSink(LoggerSink sink) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Must come before the swap: afterwards `sink` holds the previous callable and the flag
      // would describe the wrong one.
      has_line_sink_.store(static_cast<bool>(sink), std::memory_order_release);
      line_sink_.swap(sink);
    }
    // The previous sink, now in `sink`, is destroyed outside the lock.
  }
  void SetRawSink(RawLoggerSink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The guard goes before the parameter does, so the previous raw sink is also destroyed outside
    // the lock.
    raw_sink_.swap(sink);
  }

  LoggerSink line_sink() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The copy is made before the guard releases the mutex. Callers run it unlocked, so a sink may
    // itself log or replace sinks without deadlock.
    return line_sink_;
  }
  RawLoggerSink raw_sink() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return raw_sink_;
  }

 private:
  std::atomic<int> level_{2};
  std::atomic<bool> has_line_sink_{false};
  mutable std::mutex mutex_;
  LoggerSink line_sink_;
  RawLoggerSink raw_sink_;
};

// The level's name, or its number when it is outside 0..4.
std::string LevelName(int level) {
  static constexpr const char* kNames[] = {"TRACE", "DEBUG", "INFO", "WARN",
                                           "ERROR"};
  if (level >= 0 && level < static_cast<int>(std::size(kNames))) {
    return kNames[level];
  }
  return absl::StrCat(level);
}

// Local time of the whole current second, e.g. "2023-04-01 09:15:02 PM".
// AM and PM are the classic locale's, whatever locale the host has set.
std::string LocalTimeText() {
  internal::LocalCalendarTime local =
      internal::ToLocalCalendarTime(absl::ToUnixSeconds(absl::Now()));
  int hour12 = local.hour % 12;
  if (hour12 == 0) hour12 = 12;
  char buffer[64];
  int n =
      std::snprintf(buffer, sizeof(buffer), "%04d-%02d-%02d %02d:%02d:%02d %s",
                    local.year, local.month, local.day, hour12, local.minute,
                    local.second, local.hour < 12 ? "AM" : "PM");
  return std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0);
}

// Appends a printf rendering, however long it is. mingw's "printf" checks
// the msvcrt dialect, while its C++ runtime formats with the C99 one (%hhd,
// %lld), which GCC calls gnu_printf.
#if defined(__MINGW32__)
__attribute__((format(gnu_printf, 2, 3)))
#else
__attribute__((format(printf, 2, 3)))
#endif
void AppendPrintf(std::string& out, const char* fmt, ...) {
  char buffer[128];
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  int n = std::vsnprintf(buffer, sizeof(buffer), fmt, args);
  va_end(args);
  if (n > 0 && static_cast<size_t>(n) < sizeof(buffer)) {
    out.append(buffer, static_cast<size_t>(n));
  } else if (n > 0) {
    size_t old_size = out.size();
    out.resize(old_size + static_cast<size_t>(n) + 1);
    std::vsnprintf(&out[old_size], static_cast<size_t>(n) + 1, fmt, again);
    out.resize(old_size + static_cast<size_t>(n));
  }
  va_end(again);
}

// Takes the first queued argument and renders it; renders nothing when the
// queue is empty.
void PrintNext(std::string& out, char conversion, unsigned char precision,
               std::vector<_value>& queue) {
  if (queue.empty()) return;
  // Taking from the front pairs placeholders with arguments in call order. The record is moved out
  // first because erase destroys it.
  _value argument = std::move(queue.front());
  queue.erase(queue.begin());
  sys_print(out, conversion, precision, argument);
}

}  // namespace

void SetLoggerLevel(int level) { FmtLiteLog::Get().set_level(level); }

int GetLoggerLevel() { return FmtLiteLog::Get().level(); }

void SetLoggerSinks(LoggerSink sink) {
  FmtLiteLog::Get().SetLineSink(std::move(sink));
}

LoggerSink GetLoggerSink() { return FmtLiteLog::Get().line_sink(); }

void SetRawLoggerSink(RawLoggerSink sink) {
  FmtLiteLog::Get().SetRawSink(std::move(sink));
}

RawLoggerSink GetRawLoggerSink() { return FmtLiteLog::Get().raw_sink(); }

void internalLog(int level, const char* file, int line, const char* function,
                 const std::string& message) {
  FmtLiteLog& logger = FmtLiteLog::Get();
  std::string header =
      ::format("[{}] tid:{} {} {}({})::{}", LevelName(level), GetCurrentId(),
               LocalTimeText(), file, line, function);
  // The message goes in as an argument, so braces inside it are not read as placeholders.
  std::string text = ::format("{}|{}\n", header, message);
  // The two sinks are copied separately, so a concurrent change may pair an old line sink with a
  // new raw one. If the line sink throws, the raw sink is not called.
  if (LoggerSink sink = logger.line_sink()) sink(text);
  if (RawLoggerSink sink = logger.raw_sink()) {
    // A std::string must not be built from a null pointer, so null names become empty strings.
    sink(level, file ? file : "", line, function ? function : "", message);
  }
}

namespace internal {

void InitLog() {
  static const bool initialized = [] { return true; }();
  (void)initialized;
}

bool IsLogEnabled(int level) {
  FmtLiteLog& logger = FmtLiteLog::Get();
  // A raw sink alone does not enable statements.
  return level >= logger.level() && logger.has_line_sink();
}

std::string FormatQueued(const char* format, std::vector<_value>& queue) {
  // Stops at the first NUL, so anything after an embedded NUL in the format is ignored.
  const size_t length = std::strlen(format);
  const char* end = format + length;
  std::string out;
  // Room for the literal text and short arguments, so that typical messages
  // are built in one allocation.
  out.reserve(length + 16 * queue.size());
  // `literal` marks the start of text not yet copied and `p` the scan position. For "a{}b" with 1,
  // "a" is copied at the '{', replaceArgs appends "1" and returns the position of 'b', and the
  // tail "b" is copied after the loop.
  const char* literal = format;
  const char* p = format;
  while (p < end) {
    if (*p == '{') {
      out.append(literal, p);
      p = replaceArgs(out, p, end, queue);
      literal = p;
    } else if (*p == '}') {
      // A closing brace at the very end stays literal text.
      if (p + 1 == end) break;
      if (p[1] == '}') {
        // Copies up to and including the first '}' and skips the second.
        out.append(literal, p + 1);
        p += 2;
        literal = p;
      } else {
        // A lone '}' stays in the pending literal text.
        ++p;
      }
    } else {
      ++p;
    }
  }
  out.append(literal, end);
  return out;
}

}  // namespace internal

const char* replaceArgs(std::string& out, const char* position, const char* end,
                        std::vector<_value>& queue) {
  const char* next = position + 1;
  // A format that ends on '{' renders nothing for it.
  if (next >= end) return end;
  switch (*next) {
    case '}':
      PrintNext(out, 0, 0, queue);
      return next + 1;
    case '{':
      out.push_back('{');
      return next + 1;
    case ':':
      return replaceWithParams(out, next, end, queue);
    // "{q}" takes no argument, and the scan resumes at its '}', which comes out as literal text.
    default:
      // Not a placeholder: both characters are dropped.
      return next + 1;
  }
}

const char* replaceWithParams(std::string& out, const char* position,
                              const char* end, std::vector<_value>& queue) {
  const char* spec = position + 1;
  // A format that ends on "{:" renders nothing and takes no argument.
  if (spec >= end) return end;
  char c = *spec;
  // Handled apart because the skip at the end of this function would swallow the character after
  // the '}'.
  if (c == '}') {
    PrintNext(out, 0, 0, queue);
    return spec + 1;
  }
  if (c == 'x' || c == 'o') {
    PrintNext(out, c, 0, queue);
  } else if (c >= '0' && c <= '9') {
    // One digit is read: "{:12}" uses precision 1, skips the '2' and leaves the '}' as text.
    PrintNext(out, 0, static_cast<unsigned char>(c - '0'), queue);
  } else {
    // An unknown specifier still takes an argument and renders it in the default form, unlike
    // "{q}".
    PrintNext(out, 0, 0, queue);
  }
  // One character after the specifier (normally the '}') is skipped.
  return spec + 1 < end ? spec + 2 : end;
}

void sys_print(std::string& out, char conversion, unsigned char precision,
               _value& argument) {
  // x and o apply to integer kinds; with other kinds they are ignored and the default form is
  // used.
  const bool hex = conversion == 'x' && argument.isdig();
  const bool oct = conversion == 'o' && argument.isdig();
  const int digits = precision >= 1 && precision <= 9 ? precision : 2;
  const auto& n = argument.number;
  switch (argument.type) {
    case _value::kInt8:
      // hh and h cut the promoted int back to its own width, so an int8 of -1 prints as ff rather
      // than ffffffff.
      if (hex) return AppendPrintf(out, "%hhx", n.i8);
      if (oct) return AppendPrintf(out, "%hho", n.i8);
      return AppendPrintf(out, "%hhd", n.i8);
    case _value::kUInt8:
      if (hex) return AppendPrintf(out, "%hhx", n.u8);
      if (oct) return AppendPrintf(out, "%hho", n.u8);
      return AppendPrintf(out, "%hhu", n.u8);
    case _value::kInt16:
      if (hex) return AppendPrintf(out, "%hx", n.i16);
      if (oct) return AppendPrintf(out, "%ho", n.i16);
      return AppendPrintf(out, "%hd", n.i16);
    case _value::kUInt16:
      if (hex) return AppendPrintf(out, "%hx", n.u16);
      if (oct) return AppendPrintf(out, "%ho", n.u16);
      return AppendPrintf(out, "%hu", n.u16);
    case _value::kInt32:
      if (hex) return AppendPrintf(out, "%x", static_cast<unsigned>(n.i32));
      if (oct) return AppendPrintf(out, "%o", static_cast<unsigned>(n.i32));
      return AppendPrintf(out, "%d", n.i32);
    case _value::kUInt32:
      if (hex) return AppendPrintf(out, "%x", n.u32);
      if (oct) return AppendPrintf(out, "%o", n.u32);
      return AppendPrintf(out, "%u", n.u32);
    case _value::kInt64:
      if (hex) {
        // The cast matches the ll modifier whichever type int64_t is on the platform.
        return AppendPrintf(out, "%llx",
                            static_cast<unsigned long long>(n.i64));
      }
      if (oct) {
        return AppendPrintf(out, "%llo",
                            static_cast<unsigned long long>(n.i64));
      }
      return AppendPrintf(out, "%lld", static_cast<long long>(n.i64));
    case _value::kUInt64:
      if (hex) {
        return AppendPrintf(out, "%llx",
                            static_cast<unsigned long long>(n.u64));
      }
      if (oct) {
        return AppendPrintf(out, "%llo",
                            static_cast<unsigned long long>(n.u64));
      }
      return AppendPrintf(out, "%llu", static_cast<unsigned long long>(n.u64));
    case _value::kFloat:
      return AppendPrintf(out, "%0.*f", digits, static_cast<double>(n.f32));
    case _value::kDouble:
      return AppendPrintf(out, "%0.*lf", digits, n.f64);
    case _value::kString:
    case _value::kCString:
      // Appends up to the first NUL, so a std::string holding one is cut there.
      if (argument.text != nullptr) out.append(argument.text);
      return;
    case _value::kBytes:
      for (unsigned char byte : argument.bytes) {
        // Every byte is followed by a space, the last one included.
        AppendPrintf(out, "0x%.2x ", byte);
      }
      return;
    default:
      return;
  }
}

}  // namespace lumo
