// The reader on fruits files: a typical one of 12 fruits, and a large one.
#include <benchmark/benchmark.h>

#include <string>

#include "json/json.h"

namespace {

// Puts the comma before each record but the first, as JSON allows none after the last. No string
// here needs decoding, so the parser keeps them all as views of the text.
std::string fruitsText(int n) {
  std::string text = "[\n";
  for (int i = 0; i < n; ++i) {
    std::string name = "fruit" + std::to_string(i);
    text += (i ? ",\n" : "") + std::string(R"(  {"name": ")") + name + R"(", "img": "/static/)" +
            name + R"(.svg", "elo": 1400})";
  }
  return text + "\n]\n";
}

void parseFruitsText(benchmark::State& state) {
  std::string text = fruitsText(static_cast<int>(state.range(0)));
  // Each round also builds and frees the document, so allocation is part of the measured time.
  for (auto _ : state) {
    json::Document doc = json::parse(text);
    benchmark::DoNotOptimize(doc.nodes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseFruitsText)->Arg(12)->Arg(10000);

// Escapes and non-ASCII text take the decoding path.
void parseEscapedStrings(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 1000; ++i) text += std::string(i ? "," : "") + R"("caf\u00e9 \"x\" é\n")";
  text += "]";
  for (auto _ : state) {
    json::Document doc = json::parse(text);
    benchmark::DoNotOptimize(doc.decoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseEscapedStrings);

}  // namespace
