/*
 * Checks the log formatter and the logger from the outside, through their public calls. The
 * formatting cases compare format() results with literal text or with what snprintf gives. The
 * logging cases install a line sink and a raw sink, log through LUMO_LOG or internalLog, and then
 * inspect what the sinks recorded. Sinks and threshold belong to the whole process, so the fixture
 * resets them before and after each of its tests. Two cases log from several threads at once; they
 * join those threads before reading the final results.
 */
#include "lumo/base/logging.h"

#include <time.h>

#include <atomic>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "lumo/base/system_util.h"

namespace lumo {
namespace {

using Bytes = std::vector<unsigned char>;

enum Plain { kPlainZero, kPlainSeven = 7 };
// The negative value shows that a scoped enum prints as its signed underlying number, "-3",
// without a cast at the call.
enum class Scoped { kA = -3 };

// Counts how often it is turned into a log argument.
struct CountingArg {
  // Formatting has to go through this conversion to print the argument, so the counter tells
  // whether a statement was really formatted.
  operator int() const {
    ++conversions;
    return 5;
  }
  // Shared by all instances, so copies made on the way to the formatter are counted too. A test
  // must set it to 0 before it relies on the value.
  static inline std::atomic<int> conversions{0};
};

std::string Printf(const char* fmt, double value) {
  // Large enough for the longest use here: DBL_MAX with nine decimals takes 309 digits, a point
  // and 9 more, 319 characters. A longer result would be cut by snprintf.
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), fmt, value);
  return buffer;
}

// The time text a line carries for a given second, from strftime.
std::string TimeText(time_t seconds) {
  // The C library's own conversion; the tests log from one thread.
  tm local = *std::localtime(&seconds);
  // The format yields 22 characters, such as "2024-01-02 03:04:05 PM". ExampleLine skips exactly
  // that many.
  char buffer[64];
  strftime(buffer, sizeof(buffer), "%Y-%m-%d %I:%M:%S %p", &local);
  return buffer;
}

// Puts the logger back to its start state around every test.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  // The sinks set by Capture() hold a pointer to this fixture, so they have to be gone before the
  // fixture is destroyed.
  void TearDown() override { Reset(); }
  static void Reset() {
    SetLoggerSinks(nullptr);
    SetRawLoggerSink(nullptr);
    SetLoggerLevel(2);
  }

  // Installs a line sink and a raw sink that record what they receive.
  void Capture() {
    // Both sinks lock because several threads may log at once and push_back on a shared vector is
    // not thread-safe.
    SetLoggerSinks([this](std::string line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(std::move(line));
    });
    SetRawLoggerSink([this](int level, std::string file, int line,
                            std::string function, std::string message) {
      std::lock_guard<std::mutex> lock(mutex_);
      raws_.push_back({level, file, line, function, message});
    });
  }

  struct Raw {
    int level;
    std::string file;
    int line;
    std::string function;
    std::string message;
  };
  // Guards lines_ and raws_ while logging is under way. Tests read them without the lock, which is
  // sound only after the logging call has returned or the logging threads are joined.
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Raw> raws_;
};

struct FormatCase {
  const char* label;
  std::string got;
  std::string want;
};

void ExpectCases(const std::vector<FormatCase>& cases) {
  for (const FormatCase& c : cases) {
    // EXPECT rather than ASSERT, so one wrong case does not hide the ones after it; the label
    // tells which one failed.
    EXPECT_EQ(c.got, c.want) << c.label;
  }
}

// The cases fix the scanner's handling of malformed input as well as normal use. A '{' followed by
// an unknown character drops both and takes no argument, so "x{q}y{}" with 4 gives "x}y4". After
// "{:" and a spec character, one more character is skipped whatever it is: "{:xy}" with 255 prints
// "ff", swallows the 'y' and leaves "}" as text. Missing arguments print nothing and surplus ones
// are ignored.
TEST(FormatTest, PlaceholderSyntax) {
  const char* null_text = nullptr;
  ExpectCases({
      {"a{}b{}c", format("a{}b{}c", 1), "a1bc"},
      {"surplus args", format("{}", 7, 8), "7"},
      {"{{}}", format("{{}}"), "{}"},
      {"x}y", format("x}y"), "x}y"},
      {"ab}", format("ab}"), "ab}"},
      {"{q}", format("{q}", 5), "}"},
      {"{:x}", format("{:x}", 255), "ff"},
      {"{:o}", format("{:o}", 8), "10"},
      {"{:}", format("{:}", 3), "3"},
      {"{:x}|", format("{:x}|", 255), "ff|"},
      {"double", format("{}", 1.5), "1.50"},
      {"{:3} double", format("{:3}", 1.5), "1.500"},
      {"{:0} double", format("{:0}", 1.5), "1.50"},
      {"{:3} int", format("{:3}", 7), "7"},
      {"bool", format("{}", true), "1"},
      {"null char pointer", format("[{}]", null_text), "[]"},
      {"bytes", format("{}", Bytes{0x00, 0x7F}), "0x00 0x7f "},
      // The scan beyond the table above.
      {"no placeholders", format("plain text"), "plain text"},
      {"empty", format(""), ""},
      {"missing args", format("{}-{}-{}", 1), "1--"},
      {"no args at all", format("<{}>"), "<>"},
      {"}}", format("}}"), "}"},
      {"}}}}", format("a}}}}b"), "a}}b"},
      {"lone }", format("}"), "}"},
      {"{}}", format("{}}", 1), "1}"},
      {"{{{}", format("{{{}", 1), "{1"},
      {"{q takes no argument", format("x{q}y{}", 4), "x}y4"},
      {"{:: default", format("{::}", 7), "7"},
      {"skip after spec", format("{:xy}", 255), "ff}"},
      {"spec at end", format("{:x", 255), "ff"},
      {"final {", format("a{", 1), "a"},
      {"final {:", format("a{:", 1), "a"},
      {"hex of non-integer", format("{:x}", 1.5), "1.50"},
      {"octal of text", format("{:o}", std::string("t")), "t"},
      {"argument text not scanned", format("{}", "{}{:x}}}"), "{}{:x}}}"},
      {"string stops at NUL", format("{}", std::string("ab\0cd", 5)), "ab"},
      {"string literal", format("<{}>", "lit"), "<lit>"},
      {"empty bytes", format("[{}]", Bytes{}), "[]"},
      {"bytes", format("{}", Bytes{0x01, 0xAB, 0xFF}), "0x01 0xab 0xff "},
  });
}

TEST(FormatTest, FormatLengthIsMeasuredNotTakenFromArray) {
  // The array holds a NUL in its middle. Scanning must end there, so the second placeholder is not
  // seen and the argument 2 goes unused.
  const char fmt[] = "a{}\0{}";
  EXPECT_EQ(format(fmt, 1, 2), "a1");
}

// Hex and octal show the bit pattern at the argument's own width. A signed char of -1 is "ff" and
// a short of -2 is "fffe"; widening them to int first would give "ffffffff" and "fffffffe".
TEST(FormatTest, IntegerRenderings) {
  ExpectCases({
      {"int8",
       format("{} {:x} {:o}", static_cast<signed char>(-1),
              static_cast<signed char>(-1), static_cast<signed char>(-1)),
       "-1 ff 377"},
      {"char is a number", format("{}", 'A'), "65"},
      {"uint8",
       format("{} {:x} {:o}", static_cast<unsigned char>(200),
              static_cast<unsigned char>(200), static_cast<unsigned char>(200)),
       "200 c8 310"},
      {"int16",
       format("{} {:x} {:o}", static_cast<short>(-2), static_cast<short>(-2),
              static_cast<short>(-2)),
       "-2 fffe 177776"},
      {"uint16",
       format("{} {:x}", static_cast<unsigned short>(65535),
              static_cast<unsigned short>(65535)),
       "65535 ffff"},
      {"int32", format("{} {:x} {:o}", INT_MIN, -1, -1),
       "-2147483648 ffffffff 37777777777"},
      {"uint32", format("{} {:x}", UINT_MAX, 0xABCDu), "4294967295 abcd"},
      {"int64", format("{} {:x}", LLONG_MIN, -1LL),
       "-9223372036854775808 ffffffffffffffff"},
      {"uint64", format("{} {:o}", ULLONG_MAX, 8ULL),
       "18446744073709551615 10"},
      // long is 64 bits on Linux and must not be cut to 32; on Windows it
      // is 32 bits and must not be widened with a wrong sign.
      {"long", format("{} {}", LONG_MAX, LONG_MIN),
       sizeof(long) == 8 ? "9223372036854775807 -9223372036854775808"
                         : "2147483647 -2147483648"},
      {"long hex", format("{:x}", -1L),
       sizeof(long) == 8 ? "ffffffffffffffff" : "ffffffff"},
      {"unsigned long", format("{}", ULONG_MAX),
       sizeof(long) == 8 ? "18446744073709551615" : "4294967295"},
      {"size_t", format("{}", static_cast<size_t>(1) << 33), "8589934592"},
      {"bool false", format("{}", false), "0"},
      {"enum", format("{}", kPlainSeven), "7"},
      {"enum class", format("{}", Scoped::kA), "-3"},
  });
}

// Without a precision two decimals are printed. -0.125 is exactly representable and lies halfway
// between two results, so it rounds to the even digit and gives "-0.12". Where the digits are long
// or depend on float rounding, the expected text comes from Printf.
TEST(FormatTest, FloatingRenderings) {
  ExpectCases({
      {"float", format("{}", 2.5f), "2.50"},
      {"float precision 1", format("{:1}", 0.25f), Printf("%0.1f", 0.25f)},
      {"float precision 9", format("{:9}", 1.0f / 3),
       Printf("%0.9f", 1.0f / 3)},
      {"double precision 5", format("{:5}", 3.14159265), "3.14159"},
      {"negative", format("{}", -0.125), "-0.12"},
      {"huge double is whole", format("{}", 1e300), Printf("%0.2lf", 1e300)},
      {"max double", format("{:9}", DBL_MAX), Printf("%0.9lf", DBL_MAX)},
  });
  // 1e300 has 301 digits before the point, so a small fixed buffer in the formatter would show up
  // here.
  EXPECT_GT(format("{}", 1e300).size(), 300u);
}

// The threshold is inclusive: at 2, a level 2 statement passes and level 1 reaches neither sink.
TEST_F(LoggingTest, ThresholdStartsAtInfoAndFilters) {
  EXPECT_EQ(GetLoggerLevel(), 2);
  Capture();
  LUMO_LOG(1, "below");
  LUMO_LOG(2, "at");
  LUMO_LOG(4, "above");
  ASSERT_EQ(lines_.size(), 2u);
  ASSERT_EQ(raws_.size(), 2u);
  EXPECT_EQ(raws_[0].message, "at");
  EXPECT_EQ(raws_[1].message, "above");
  EXPECT_EQ(raws_[1].level, 4);

  SetLoggerLevel(0);
  EXPECT_EQ(GetLoggerLevel(), 0);
  LUMO_LOG(0, "trace now");
  // Two messages were recorded before the threshold was lowered, so the level 0 statement makes
  // three.
  EXPECT_EQ(raws_.size(), 3u);
}

// Formatting is skipped for two separate reasons, a missing line sink and a level below the
// threshold, and each is tried alone. First level 4 clears threshold 0 but has no sink; then sinks
// exist but level 2 is under 3.
TEST_F(LoggingTest, SuppressedStatementFormatsNothing) {
  CountingArg arg;
  CountingArg::conversions = 0;
  // No line sink at all.
  SetLoggerLevel(0);
  LUMO_LOG(4, "{}", arg);
  EXPECT_EQ(CountingArg::conversions, 0);
  // A sink, but below the threshold.
  Capture();
  SetLoggerLevel(3);
  LUMO_LOG(2, "{}", arg);
  EXPECT_EQ(CountingArg::conversions, 0);
  EXPECT_TRUE(lines_.empty());
  LUMO_LOG(3, "{}", arg);
  // One conversion although two sinks are installed, so the message is formatted once and shared.
  EXPECT_EQ(CountingArg::conversions, 1);
  ASSERT_EQ(raws_.size(), 1u);
  EXPECT_EQ(raws_[0].message, "5");
}

// LUMO_LOG depends on the line sink, so a raw sink alone receives nothing from it. internalLog has
// no such condition and passes its text on as it is, without scanning it for placeholders.
TEST_F(LoggingTest, RawSinkAloneGetsNoStatementsButGetsInternalLog) {
  std::vector<std::string> messages;
  SetRawLoggerSink([&](int, std::string, int, std::string,
                       std::string message) { messages.push_back(message); });
  LUMO_LOG(4, "dropped {}", 1);
  EXPECT_TRUE(messages.empty());
  internalLog(4, "f", 1, "g", "direct {} text");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "direct {} text");
}

TEST_F(LoggingTest, InternalLogIgnoresThreshold) {
  Capture();
  // Level 0 against threshold 4: filtering is the statement's job, and a direct call gets through
  // to both sinks.
  SetLoggerLevel(4);
  internalLog(0, "file", 3, "fn", "low");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(raws_.size(), 1u);
}

TEST_F(LoggingTest, LineLayoutFieldByField) {
  Capture();
  // The clock may move to the next second during the call, so it is read on both sides and every
  // second in between is accepted.
  time_t before = time(nullptr);
  internalLog(4, "a", 12, "f", "m");
  time_t after = time(nullptr);
  ASSERT_EQ(lines_.size(), 1u);
  const std::string& line = lines_[0];

  std::smatch m;
  // regex_match must cover the whole string, so this also proves that the line ends in one newline
  // with nothing after it.
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex(
          R"(\[ERROR\] tid:(\d+) (\d{4}-\d\d-\d\d (\d\d):\d\d:\d\d (AM|PM)) a\(12\)::f\|m\n)")))
      << line;
  EXPECT_EQ(std::stoul(m[1].str()), GetCurrentId());
  int hour = std::stoi(m[3].str());
  // The hour is on a 12-hour clock, where midnight and noon print as 12 and 0 does not occur.
  EXPECT_GE(hour, 1);
  EXPECT_LE(hour, 12);
  // The time is the local time of a second within the call.
  std::vector<std::string> allowed;
  for (time_t t = before; t <= after; ++t) allowed.push_back(TimeText(t));
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), m[2].str()),
            allowed.end())
      << m[2].str();

  ASSERT_EQ(raws_.size(), 1u);
  EXPECT_EQ(raws_[0].level, 4);
  EXPECT_EQ(raws_[0].file, "a");
  EXPECT_EQ(raws_[0].line, 12);
  EXPECT_EQ(raws_[0].function, "f");
  EXPECT_EQ(raws_[0].message, "m");
}

// Levels 0 to 4 have names; a value outside that range, negative ones included, prints as its
// number.
TEST_F(LoggingTest, LevelNames) {
  Capture();
  struct Case {
    int level;
    const char* prefix;
  } cases[] = {
      {0, "[TRACE] "}, {1, "[DEBUG] "}, {2, "[INFO] "}, {3, "[WARN] "},
      {4, "[ERROR] "}, {5, "[5] "},     {-1, "[-1] "},
  };
  for (const Case& c : cases) {
    internalLog(c.level, "file", 1, "fn", "x");
    ASSERT_FALSE(lines_.empty());
    // rfind with position 0 can match only at the start of the line, so a result of 0 means
    // "starts with".
    EXPECT_EQ(lines_.back().rfind(c.prefix, 0), 0u) << lines_.back();
  }
}

TEST_F(LoggingTest, ExampleLine) {
  Capture();
  internalLog(0, "connect_job", 113, "void lumo::ConnectJob::OnTimeout(void)",
              "connect job timeout");
  ASSERT_EQ(lines_.size(), 1u);
  // The id's digit count varies, so the offset of the remaining text is worked out from this
  // string: 7 characters for "[TRACE]", the id part, then the time.
  std::string tid = " tid:" + std::to_string(GetCurrentId()) + " ";
  const std::string& line = lines_[0];
  ASSERT_EQ(line.rfind("[TRACE]" + tid, 0), 0u) << line;
  // Skip the time text: "YYYY-MM-DD hh:mm:ss AM".
  std::string rest = line.substr(7 + tid.size() + 22);
  EXPECT_EQ(rest,
            " connect_job(113)::void lumo::ConnectJob::OnTimeout(void)|"
            "connect job timeout\n");
}

// Logs from a function of known signature.
std::string LogFromKnownFunction(int line_offset, int* line) {
  *line = __LINE__ + 1;
  LUMO_LOG(2, "from {} at {}", "here", line_offset);
  // The logging statement has to stay on the line directly after the __LINE__ assignment, or the
  // reported number no longer matches. The returned signature is what the macro should have passed
  // as the function.
  return __PRETTY_FUNCTION__;
}

TEST_F(LoggingTest, StatementPassesFileLineAndSignature) {
  Capture();
  int line = 0;
  // The 7 only turns up in the message; it does not shift the line number.
  std::string signature = LogFromKnownFunction(7, &line);
  ASSERT_EQ(raws_.size(), 1u);
  EXPECT_EQ(raws_[0].file, "logging_test.cc");
  EXPECT_EQ(raws_[0].line, line);
  EXPECT_EQ(raws_[0].function, signature);
  // The search text stops before the '*', because compilers differ in whether they put a space in
  // front of it.
  EXPECT_NE(signature.find("LogFromKnownFunction(int, int"), std::string::npos);
  EXPECT_EQ(raws_[0].message, "from here at 7");
  EXPECT_NE(lines_[0].find(" logging_test.cc(" + std::to_string(line) +
                           ")::" + signature + "|from here at 7\n"),
            std::string::npos)
      << lines_[0];
}

TEST(LogFileNameTest, CutsAtLastSeparator) {
  // Also proves that the cut can be done at compile time.
  static_assert(internal::LogFileName("a/b/c.cc")[0] == 'c');
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {internal::LogFileName("plain.cc"), "plain.cc"},
      {internal::LogFileName("dir/sub/file.cc"), "file.cc"},
      {internal::LogFileName("C:\\src\\lumo\\net\\connect_job.cc"),
       "connect_job.cc"},
      {internal::LogFileName("mixed\\dir/x.cc"), "x.cc"},
      {internal::LogFileName("mixed/dir\\y.cc"), "y.cc"},
      {internal::LogFileName("trailing/"), ""},
      {internal::LogFileName(""), ""},
  };
  // Both kinds of slash count as separators and the last one of either kind wins, so
  // "mixed/dir\y.cc" gives "y.cc". A name ending in a separator gives an empty string, not null.
  for (const Case& c : cases) EXPECT_STREQ(c.name, c.want);
}

TEST_F(LoggingTest, SinkAccessorsAndRemoval) {
  EXPECT_FALSE(GetLoggerSink());
  EXPECT_FALSE(GetRawLoggerSink());
  int calls = 0;
  SetLoggerSinks([&](std::string) { ++calls; });
  LoggerSink copy = GetLoggerSink();
  ASSERT_TRUE(copy);
  // The copy is called directly, with no logger involved, and still reaches the same counter.
  copy("x");
  EXPECT_EQ(calls, 1);
  LUMO_LOG(2, "y");
  EXPECT_EQ(calls, 2);
  // An empty LoggerSink removes the sink just as nullptr does.
  SetLoggerSinks(LoggerSink());
  EXPECT_FALSE(GetLoggerSink());
  LUMO_LOG(4, "z");
  EXPECT_EQ(calls, 2);

  SetRawLoggerSink([&](int, std::string, int, std::string, std::string) {});
  EXPECT_TRUE(GetRawLoggerSink());
  SetRawLoggerSink(nullptr);
  EXPECT_FALSE(GetRawLoggerSink());
}

TEST_F(LoggingTest, LineSinkRunsBeforeRawSink) {
  // Both sinks append to this one vector, so its contents give the order of the calls. They refer
  // to a local, so nothing may log between the end of this body and TearDown.
  std::vector<std::string> order;
  SetLoggerSinks([&](std::string) { order.push_back("line"); });
  SetRawLoggerSink([&](int, std::string, int, std::string, std::string) {
    order.push_back("raw");
  });
  LUMO_LOG(2, "x");
  EXPECT_EQ(order, (std::vector<std::string>{"line", "raw"}));
}

// The exception leaves through the logging statement. The logger has to remain usable afterwards,
// because TearDown sets the sinks again.
TEST_F(LoggingTest, SinkExceptionPropagates) {
  SetLoggerSinks([](std::string) { throw std::runtime_error("sink"); });
  EXPECT_THROW(LUMO_LOG(2, "x"), std::runtime_error);
}

TEST_F(LoggingTest, InitLogHasNoEffect) {
  internal::InitLog();
  internal::InitLog();
  EXPECT_EQ(GetLoggerLevel(), 2);
  EXPECT_FALSE(GetLoggerSink());
}

TEST_F(LoggingTest, ThreadsLogWholeLinesWithTheirIds) {
  Capture();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes only its own slot, which needs no lock.
  std::vector<unsigned> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &ids] {
      ids[t] = GetCurrentId();
      for (int i = 0; i < kPerThread; ++i) {
        LUMO_LOG(2, "thread {} line {}", t, i);
      }
    });
  }
  // Joining makes the threads' writes to ids and the recorded lines visible here, so they can be
  // read without locking.
  for (std::thread& th : threads) th.join();
  ASSERT_EQ(lines_.size(), static_cast<size_t>(kThreads * kPerThread));
  // '.' does not match a newline, so two lines run together fail the match. A single digit is
  // enough for the thread number while kThreads is at most 10.
  std::regex shape(R"(\[INFO\] tid:(\d+) .*\|thread (\d) line (\d+)\n)");
  std::vector<int> counts(kThreads);
  for (const std::string& line : lines_) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
    int t = std::stoi(m[2].str());
    // The printed id must be that of the thread that logged, not of some other thread.
    EXPECT_EQ(std::stoul(m[1].str()), ids[t]);
    ++counts[t];
  }
  for (int count : counts) EXPECT_EQ(count, kPerThread);
}

TEST_F(LoggingTest, SinksMayBeReplacedWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  // Atomic because several logging threads may be inside the sink at once.
  std::atomic<int> received{0};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([&] {
      while (!stop) LUMO_LOG(2, "busy {}", 1);
    });
  }
  // Sinks are swapped while the three threads log, so a statement may find a sink present at one
  // moment and gone the next. That must neither crash nor block.
  for (int i = 0; i < 200; ++i) {
    SetLoggerSinks([&](std::string) { ++received; });
    SetRawLoggerSink([&](int, std::string, int, std::string, std::string) {});
    SetLoggerSinks(nullptr);
    SetRawLoggerSink(nullptr);
  }
  // The loop above may end before any thread has met an installed sink. This one stays in place,
  // and the loggers run until stop is set, so the wait below can finish.
  SetLoggerSinks([&](std::string) { ++received; });
  while (received == 0) std::this_thread::yield();
  stop = true;
  // The threads and the sink refer to stop and received, so they must finish before these locals
  // go away.
  for (std::thread& th : loggers) th.join();
  EXPECT_GT(received, 0);
}

}  // namespace
}  // namespace lumo
