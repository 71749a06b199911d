// Cost of log statements. The figure that matters is a suppressed statement
// (below the threshold, or no line sink installed): it must stay a couple of
// nanoseconds because the library logs on its IO paths. The references show
// what formatting the same message costs: lumo's own formatter and snprintf.
#include <cstdio>
#include <string>

#include "benchmark/benchmark.h"
#include "lumo/base/logging.h"

namespace {

const std::string kHost = "proxy.example.net";

void ResetLogger() {
  lumo::SetLoggerSinks(nullptr);
  lumo::SetRawLoggerSink(nullptr);
  lumo::SetLoggerLevel(2);
}

void BM_SuppressedBelowThreshold(benchmark::State& state) {
  lumo::SetLoggerSinks(
      [](std::string line) { benchmark::DoNotOptimize(line); });
  lumo::SetLoggerLevel(3);
  int port = 1080;
  for (auto _ : state) {
    LUMO_LOG(2, "connecting to {}:{} attempt {}", kHost, port, 3);
    benchmark::ClobberMemory();
  }
  ResetLogger();
}
BENCHMARK(BM_SuppressedBelowThreshold);

void BM_SuppressedNoSink(benchmark::State& state) {
  ResetLogger();
  lumo::SetLoggerLevel(0);
  int port = 1080;
  for (auto _ : state) {
    LUMO_LOG(4, "connecting to {}:{} attempt {}", kHost, port, 3);
    benchmark::ClobberMemory();
  }
  ResetLogger();
}
BENCHMARK(BM_SuppressedNoSink);

// An emitted statement into a sink that drops the line: formatting, the
// header (thread id, local time) and the sink call.
void BM_EmittedToDiscardingSink(benchmark::State& state) {
  lumo::SetLoggerSinks(
      [](std::string line) { benchmark::DoNotOptimize(line); });
  int port = 1080;
  for (auto _ : state) {
    LUMO_LOG(2, "connecting to {}:{} attempt {}", kHost, port, 3);
  }
  ResetLogger();
}
BENCHMARK(BM_EmittedToDiscardingSink);

// Reference: formatting the message alone with lumo's formatter.
void BM_FormatMessage(benchmark::State& state) {
  int port = 1080;
  for (auto _ : state) {
    std::string message =
        format("connecting to {}:{} attempt {}", kHost, port, 3);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_FormatMessage);

// Reference: the same message with snprintf into a std::string.
void BM_SnprintfMessage(benchmark::State& state) {
  int port = 1080;
  for (auto _ : state) {
    char buffer[128];
    int n =
        std::snprintf(buffer, sizeof(buffer), "connecting to %s:%d attempt %d",
                      kHost.c_str(), port, 3);
    std::string message(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_SnprintfMessage);

}  // namespace

BENCHMARK_MAIN();
