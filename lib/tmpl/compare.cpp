// The engine against the engine of a reference revision (tmpl_ref, built from that revision's
// sources by CMakeLists.txt): every seed of the template fuzz target, every example of the
// template guide and the shipped pages, each parsed and run over the same data by both, must
// give the same output bytes and the same error text. The rewrites of the engine for speed are
// held to this; a deliberate change of behaviour moves the reference revision.
//
// TMPL_COMPARE_DIRS (folders separated by ":") adds every file in them, so that a larger corpus,
// such as the fuzzer's work folder, can be compared with the same binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tmpl/compare.h"

namespace {

using namespace tmpl_compare;

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Input {
  std::string name;
  std::string text;
};

// The "```template" blocks of the guide, as its own test reads them.
void guideExamples(std::vector<Input>& inputs) {
  std::ifstream in(std::string(PB_SOURCE_DIR) + "/docs/templates.md");
  std::string line, text;
  bool open = false;
  int number = 0, start = 0;
  std::vector<std::string> lines;
  while (std::getline(in, line)) {
    ++number;
    if (!open && line == "```template") {
      open = true, start = number;
      lines.clear();
    } else if (open && line == "```") {
      text.clear();
      for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
      inputs.push_back({"docs/templates.md:" + std::to_string(start), text});
      open = false;
    } else if (open) {
      lines.push_back(line);
    }
  }
}

void filesIn(const std::filesystem::path& dir, std::vector<Input>& inputs) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) inputs.push_back({f.string(), readFile(f)});
}

TEST(Compare, EveryInputGivesTheReferenceOutputAndErrors) {
  std::vector<Input> inputs;
  const std::filesystem::path root = PB_SOURCE_DIR;
  filesIn(root / "fuzz/corpus/tmpl", inputs);
  const size_t seeds = inputs.size();
  guideExamples(inputs);
  const size_t examples = inputs.size() - seeds;
  inputs.push_back(
      {"examples/templates/vote.html", readFile(root / "examples/templates/vote.html")});
  if (const char* dirs = std::getenv("TMPL_COMPARE_DIRS")) {
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');)
      if (!dir.empty()) filesIn(dir, inputs);
  }
  ASSERT_GT(seeds, 0u) << "no fuzz seeds";
  ASSERT_GT(examples, 0u) << "no examples in the guide";

  size_t failed = 0, differ = 0;
  for (const Input& in : inputs) {
    for (int which = 0; which < dataSets; ++which) {
      Outcome want = run<Ref>(in.text, which);
      Outcome got = run<Now>(in.text, which);
      failed += !want.error.empty();
      if (got == want) continue;
      ++differ;
      ADD_FAILURE() << in.name << " over data set " << which << ":\n  reference: " << want.error
                    << " after " << want.out.size() << " bytes\n  now:       " << got.error
                    << " after " << got.out.size() << " bytes"
                    << (got.out != want.out ? " (the bytes differ)" : "");
      if (differ > 20) return;
    }
  }
  std::cout << inputs.size() << " inputs x " << dataSets << " data sets, " << failed
            << " of the runs failed alike, " << differ << " differ\n";
}

}  // namespace
