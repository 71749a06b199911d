// UTF-8 to UTF-16 conversion against ICU's u_strFromUTF8 on ASCII, CJK and
// mixed text. Both convert into a reused std::u16string: ICU the usual way
// (size for the worst case, convert, trim), lumo through UTF8ToWide, which
// also hands back spare capacity after decoding non-ASCII text.
#include <unicode/ustring.h>

#include <string>

#include "benchmark/benchmark.h"
#include "lumo/base/utf_string_conversions.h"

namespace {

std::string Repeat(const std::string& piece, size_t bytes) {
  std::string out;
  while (out.size() + piece.size() <= bytes) out += piece;
  return out;
}

// Text of about `bytes` bytes of the given kind: 0 ASCII, 1 CJK, 2 mixed.
std::string Text(int kind, size_t bytes) {
  switch (kind) {
    case 0:
      return Repeat("The quick brown fox jumps over the lazy dog. 0123456789 ",
                    bytes);
    case 1:
      // Chinese and Japanese: three bytes per character.
      return Repeat(
          "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C"
          "\xE3\x81\x93\xE3\x82\x93\xE3\x81\xAB\xE3\x81\xA1\xE3\x81\xAF"
          "\xE6\xB6\x88\xE6\x81\xAF\xE5\xB7\xB2\xE5\x8F\x91\xE9\x80\x81",
          bytes);
    default:
      // A chat message: ASCII words, a few CJK words, accents, an emoji.
      return Repeat(
          "ok see you at 8 \xE5\xA5\xBD\xE7\x9A\x84 caf\xC3\xA9 "
          "\xE6\x98\x8E\xE5\xA4\xA9\xE8\xA7\x81 \xF0\x9F\x98\x80 thanks! ",
          bytes);
  }
}

const char* KindName(int kind) {
  return kind == 0 ? "ascii" : kind == 1 ? "cjk" : "mixed";
}

void BM_LumoUTF8ToWide(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)),
                                static_cast<size_t>(state.range(1)));
  std::u16string output;
  for (auto _ : state) {
    lumo::UTF8ToWide(text, &output);
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

void BM_IcuStrFromUTF8(benchmark::State& state) {
  const std::string text = Text(static_cast<int>(state.range(0)),
                                static_cast<size_t>(state.range(1)));
  std::u16string output;
  for (auto _ : state) {
    output.resize(text.size());
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8(output.data(), static_cast<int32_t>(output.size()), &length,
                  text.data(), static_cast<int32_t>(text.size()), &status);
    output.resize(static_cast<size_t>(length));
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
  state.SetLabel(KindName(static_cast<int>(state.range(0))));
}

void Args(benchmark::internal::Benchmark* b) {
  for (int kind : {0, 1, 2}) {
    for (int bytes : {64, 4096}) b->Args({kind, bytes});
  }
  b->ArgNames({"kind", "bytes"});
}

BENCHMARK(BM_LumoUTF8ToWide)->Apply(Args);
BENCHMARK(BM_IcuStrFromUTF8)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
