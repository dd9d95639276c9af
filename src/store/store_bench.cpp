// One random draw on a 12-fruit table (alone and from several threads at once), and turning a
// typical fruits file into fruits.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "store/seed.h"
#include "store/store.h"

namespace {

std::string fruitsText() {
  std::string text = "[";
  for (int i = 0; i < 12; ++i) {
    std::string name = "fruit" + std::to_string(i);
    text += std::string(i ? "," : "") + R"({"name":")" + name + R"(","img":"/static/)" + name +
            R"(.svg","elo":1400})";
  }
  return text + "]";
}

// A scratch folder that lives as long as the run.
struct Scratch {
  std::string path;
  Scratch() {
    std::string pattern = "/tmp/pairbooth-bench-XXXXXX";
    if (!mkdtemp(pattern.data())) abort();
    path = pattern;
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

// One database for the whole run, seeded once.
sql::DB& twelveFruits() {
  static Scratch dir;
  static sql::DB db = [] {
    std::ofstream(dir.path + "/fruits.json") << fruitsText();
    sql::DB d = sql::open(dir.path + "/f.db?_foreign_keys=on");
    migrate(d);
    seedFruits(d, dir.path + "/fruits.json");
    return d;
  }();
  return db;
}

void randomDraw(benchmark::State& state) {
  sql::DB& db = twelveFruits();
  for (auto _ : state) {
    Fruit f = randomFruit(db);
    benchmark::DoNotOptimize(f.Name.data());
  }
}
BENCHMARK(randomDraw)->Threads(1)->Threads(8)->UseRealTime();

void parseTypicalFruitsFile(benchmark::State& state) {
  std::string text = fruitsText();
  for (auto _ : state) {
    std::vector<Fruit> fruits = parseFruits(text);
    benchmark::DoNotOptimize(fruits.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseTypicalFruitsFile);

}  // namespace
