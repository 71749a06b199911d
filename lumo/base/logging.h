#ifndef LUMO_BASE_LOGGING_H_
#define LUMO_BASE_LOGGING_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "lumo/base/export.h"

// The logging facade. The library writes no log files: it formats lines and
// hands them to sinks that the host installs.
//
// Levels are plain ints: 0 "TRACE", 1 "DEBUG", 2 "INFO", 3 "WARN", 4 "ERROR".
// A statement is emitted when its level is at least the threshold (2 until
// the host changes it) and a line sink is installed. A suppressed statement
// formats nothing.
//
// Any thread may log. Sinks run synchronously on the logging thread, line
// sink first, possibly on several threads at once; a sink that writes to a
// shared file must serialise itself. One sink call carries one whole line.
//
//   LUMO_LOG(0, "connect failed: {} after {} ms", rv, elapsed_ms);

namespace lumo {

// Receives one finished line, newline included.
using LoggerSink = std::function<void(std::string line)>;
// Receives the parts of one record: the message has no header and no
// newline.
using RawLoggerSink =
    std::function<void(int level, std::string file, int line,
                       std::string function, std::string message)>;

// Sets the threshold. No range check. Thread-safe.
LUMO_EXPORT void SetLoggerLevel(int level);
// The threshold. Thread-safe.
LUMO_EXPORT int GetLoggerLevel();

// Installs the line sink (the name is plural for historic reasons; there is
// one line sink). An empty callable removes it, after which log statements
// stop before formatting. Thread-safe; statements already past their sink
// check still use the sink they copied.
LUMO_EXPORT void SetLoggerSinks(LoggerSink sink);
// A copy of the line sink; empty when none is installed.
LUMO_EXPORT LoggerSink GetLoggerSink();
// Installs (or, with an empty callable, removes) the raw sink. Thread-safe.
LUMO_EXPORT void SetRawLoggerSink(RawLoggerSink sink);
// A copy of the raw sink; empty when none is installed.
LUMO_EXPORT RawLoggerSink GetRawLoggerSink();

// Builds the line
//   "[LEVEL] tid:ID YYYY-MM-DD hh:mm:ss AM file(line)::function|message\n"
// and hands it to the line sink, then the parts to the raw sink, whichever
// are installed. Does not look at the threshold.
LUMO_EXPORT void internalLog(int level, const char* file, int line,
                             const char* function, const std::string& message);

namespace internal {

// Start-up hook kept for hosts that call it; the logger itself is created on
// first use, so this has no effect beyond its first call.
LUMO_EXPORT void InitLog();

// True when a statement of `level` would reach a sink: the level is at least
// the threshold and a line sink is installed. Costs two atomic reads.
LUMO_EXPORT bool IsLogEnabled(int level);

// The text after the last '\\' or '/' of `path` (all of it when it has
// neither). Evaluated at compile time at every log statement.
consteval const char* LogFileName(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') name = p + 1;
  }
  return name;
}

}  // namespace internal

// One argument of a format call, as the formatter sees it.
struct _value {
  // Argument kinds. 1 to 8 are the integer kinds.
  enum : int32_t {
    kNone = 0,
    kInt8 = 1,
    kUInt8 = 2,
    kInt16 = 3,
    kUInt16 = 4,
    kInt32 = 5,
    kUInt32 = 6,
    kInt64 = 7,
    kUInt64 = 8,
    kFloat = 9,
    kDouble = 10,
    kString = 11,
    kCString = 12,
    kBytes = 13,
  };

  int32_t type = kNone;
  union {
    int8_t i8;
    uint8_t u8;
    int16_t i16;
    uint16_t u16;
    int32_t i32;
    uint32_t u32;
    int64_t i64;
    uint64_t u64;
    float f32;
    double f64;
  } number = {};
  // Borrowed NUL-terminated text (kString, kCString); valid only during the
  // format call that made this record. May be null for kCString.
  const char* text = nullptr;
  // Owned copy of a byte vector (kBytes).
  std::vector<unsigned char> bytes;

  // True for the integer kinds 1..8.
  bool isdig() const { return type >= kInt8 && type <= kUInt64; }
};

// Appends the record for one argument to `queue`. One overload per accepted
// argument type; `long` and `unsigned long` take the integer kind of their
// width.
inline void getArgType(signed char v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kInt8;
  r.number.i8 = v;
}
// A plain char is logged as its number, like signed char.
inline void getArgType(char v, std::vector<_value>& queue) {
  getArgType(static_cast<signed char>(v), queue);
}
inline void getArgType(unsigned char v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kUInt8;
  r.number.u8 = v;
}
inline void getArgType(short v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kInt16;
  r.number.i16 = v;
}
inline void getArgType(unsigned short v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kUInt16;
  r.number.u16 = v;
}
inline void getArgType(int v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kInt32;
  r.number.i32 = v;
}
inline void getArgType(bool v, std::vector<_value>& queue) {
  getArgType(v ? 1 : 0, queue);
}
inline void getArgType(unsigned int v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kUInt32;
  r.number.u32 = v;
}
inline void getArgType(long long v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kInt64;
  r.number.i64 = v;
}
inline void getArgType(unsigned long long v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kUInt64;
  r.number.u64 = v;
}
inline void getArgType(long v, std::vector<_value>& queue) {
  if constexpr (sizeof(long) == sizeof(int)) {
    getArgType(static_cast<int>(v), queue);
  } else {
    getArgType(static_cast<long long>(v), queue);
  }
}
inline void getArgType(unsigned long v, std::vector<_value>& queue) {
  if constexpr (sizeof(unsigned long) == sizeof(unsigned int)) {
    getArgType(static_cast<unsigned int>(v), queue);
  } else {
    getArgType(static_cast<unsigned long long>(v), queue);
  }
}
inline void getArgType(float v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kFloat;
  r.number.f32 = v;
}
inline void getArgType(double v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kDouble;
  r.number.f64 = v;
}
inline void getArgType(const std::string& v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kString;
  r.text = v.c_str();
}
inline void getArgType(const char* v, std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kCString;
  r.text = v;
}
inline void getArgType(const std::vector<unsigned char>& v,
                       std::vector<_value>& queue) {
  _value& r = queue.emplace_back();
  r.type = _value::kBytes;
  r.bytes = v;
}
// Enumerations are logged as their numeric value.
template <typename T>
requires std::is_enum_v<T>
void getArgType(T v, std::vector<_value>& queue) {
  getArgType(static_cast<int>(v), queue);
}

// Formatter internals. `position` points at the '{' (replaceArgs) or at the
// ':' after it (replaceWithParams); both return the position where the scan
// goes on, never beyond `end`.
LUMO_EXPORT const char* replaceArgs(std::string& out, const char* position,
                                    const char* end,
                                    std::vector<_value>& queue);
LUMO_EXPORT const char* replaceWithParams(std::string& out,
                                          const char* position, const char* end,
                                          std::vector<_value>& queue);
// Appends one argument: `conversion` is 'x' (hexadecimal), 'o' (octal) or
// anything else (default); `precision` 1..9 sets the digits of floating
// values, 0 keeps the default of 2.
LUMO_EXPORT void sys_print(std::string& out, char conversion,
                           unsigned char precision, _value& argument);

namespace internal {
// Renders `format` (NUL-terminated) with the queued arguments.
LUMO_EXPORT std::string FormatQueued(const char* format,
                                     std::vector<_value>& queue);
}  // namespace internal

// Emits one statement: stops before formatting unless a line sink is
// installed and `level` reaches the threshold, then formats the message and
// calls internalLog. Use LUMO_LOG rather than calling it directly.
template <size_t N, typename... Args>
void log(int level, const char* file, int line, const char* function,
         const char (&fmt)[N], const Args&... args);

}  // namespace lumo

// Renders `fmt` with `args`. Placeholders:
//   {}      the next argument          {{  a literal '{'
//   {:x}    the next integer in hex    }}  a literal '}'
//   {:o}    the next integer in octal
//   {:d}    the next argument with d (1..9) fraction digits for floating
//           values (0 keeps the default of 2)
// Floating values print with 2 fraction digits, byte vectors as "0x01 0xab "
// and so on, null character pointers as nothing. Missing arguments render as
// nothing; surplus ones are ignored. Argument text is never scanned.
template <size_t N, typename... Args>
std::string format(const char (&fmt)[N], const Args&... args) {
  std::vector<lumo::_value> queue;
  queue.reserve(sizeof...(Args));
  (lumo::getArgType(args, queue), ...);
  return lumo::internal::FormatQueued(fmt, queue);
}

namespace lumo {

template <size_t N, typename... Args>
void log(int level, const char* file, int line, const char* function,
         const char (&fmt)[N], const Args&... args) {
  if (!internal::IsLogEnabled(level)) return;
  internalLog(level, file, line, function, ::format(fmt, args...));
}

}  // namespace lumo

// One log statement: level, then a string-literal format with {}
// placeholders, then the arguments. Passes the source file name (after its
// last '\\' or '/'), the line and the enclosing function's signature.
#define LUMO_LOG(level, fmt, ...)                                         \
  ::lumo::log((level), ::lumo::internal::LogFileName(__FILE__), __LINE__, \
              __PRETTY_FUNCTION__, fmt __VA_OPT__(, ) __VA_ARGS__)

#endif  // LUMO_BASE_LOGGING_H_
