// The escape of outside values on the request path: typical clean values (nothing to escape, the
// common case), a value with letters beyond ASCII, and one full of bytes to escape.
#include <benchmark/benchmark.h>

#include <string>

#include "log/log.h"

namespace {

void appendEscaped(benchmark::State& state, std::string value) {
  std::string line;
  line.reserve(4096);
  for (auto _ : state) {
    line.clear();
    logAppendEscaped(line, value);
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * value.size()));
}
BENCHMARK_CAPTURE(appendEscaped, short_path, std::string("/health"));
BENCHMARK_CAPTURE(appendEscaped, long_path,
                  std::string("/static/pictures/fruits/of/the/season/apple-and-pear.svg"));
BENCHMARK_CAPTURE(appendEscaped, letters, std::string("caf\xC3\xA9 \xE6\x9E\x9C \xF0\x9F\x8D\x8E"));
BENCHMARK_CAPTURE(appendEscaped, hostile, std::string("\\x0A\xC2\x9B\xFF\n\x80", 8) + "\\x0A");

}  // namespace
