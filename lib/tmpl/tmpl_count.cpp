// Parses or executes one template file N times over two fruits, for counting instructions: run
// it under `valgrind --tool=callgrind` with N and with 2N, and the difference of the two totals
// over N is what one parse or one execution costs, start-up left out (docs/performance.md).
//
//   tmpl_count parse|execute FILE N
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tmpl/tmpl.h"

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "parse" && std::string(argv[1]) != "execute")) {
    std::fprintf(stderr, "usage: tmpl_count parse|execute FILE N\n");
    return 2;
  }
  const bool parseOnly = std::string(argv[1]) == "parse";
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "tmpl_count: cannot read %s\n", argv[2]);
    return 2;
  }
  const std::string source = text.str();
  const long n = std::atol(argv[3]);
  // The bench's fruits (bench/fruits.json): short names and picture references.
  auto fruit = [](const char* name, const char* img) {
    return tmpl::record("Fruit", {{"Name", tmpl::Value{std::string(name)}},
                                  {"Img", tmpl::Value{std::string(img)}},
                                  {"Elo", tmpl::Value{int64_t(1400)}}});
  };
  const tmpl::Value data = tmpl::list({fruit("apple", "apple.svg"), fruit("kiwi", "kiwi.svg")});
  const tmpl::Template parsed = tmpl::parse("vote.html", source);
  std::string out;
  size_t bytes = 0;
  for (long i = 0; i < n; ++i) {
    if (parseOnly) {
      bytes += tmpl::parse("vote.html", source).name.size();
    } else {
      out.clear();
      tmpl::execute(parsed, "vote.html", data, [&](std::string_view s) { out.append(s); });
      bytes += out.size();
    }
  }
  std::printf("%zu\n", bytes);
  return 0;
}
