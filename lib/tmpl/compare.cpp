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

#include "tmpl/tmpl.h"
#include "tmpl_ref/tmpl.h"

namespace {

using namespace std::string_literals;

// Output beyond this ends a run with the bytes up to it: a short template can write without end.
constexpr size_t outputLimit = 1 << 20;
struct OutputLimit {};

struct Outcome {
  std::string out;
  std::string error;  // the message, "(output limit)", or empty when the run finished
  bool operator==(const Outcome&) const = default;
};

struct Now {
  using Value = tmpl::Value;
  using List = tmpl::List;
  static Value list(List l) { return tmpl::list(std::move(l)); }
  static Value map(tmpl::Map m) { return tmpl::map(std::move(m)); }
  static Value record(std::string t, std::vector<std::pair<std::string, Value>> f) {
    return tmpl::record(std::move(t), std::move(f));
  }
  static Value function(std::function<Value(const List&)> f) { return tmpl::function(f); }
  static auto parse(const std::string& text) { return tmpl::parse("vote.html", text); }
  template <class T, class W>
  static void execute(const T& t, const Value& data, const W& w) {
    tmpl::execute(t, "vote.html", data, w);
  }
};

struct Ref {
  using Value = tmpl_ref::Value;
  using List = tmpl_ref::List;
  static Value list(List l) { return tmpl_ref::list(std::move(l)); }
  static Value map(tmpl_ref::Map m) { return tmpl_ref::map(std::move(m)); }
  static Value record(std::string t, std::vector<std::pair<std::string, Value>> f) {
    return tmpl_ref::record(std::move(t), std::move(f));
  }
  static Value function(std::function<Value(const List&)> f) { return tmpl_ref::function(f); }
  static auto parse(const std::string& text) { return tmpl_ref::parse("vote.html", text); }
  template <class T, class W>
  static void execute(const T& t, const Value& data, const W& w) {
    tmpl_ref::execute(t, "vote.html", data, w);
  }
};

template <class E>
typename E::Value fruit(const char* name, const char* img, int64_t elo) {
  using V = typename E::Value;
  return E::record("Fruit",
                   {{"Name", V{std::string(name)}}, {"Img", V{std::string(img)}}, {"Elo", V{elo}}});
}

// The data sets: the fuzz target's two fruits, the guide's two fruits, the bench's two, and a
// list of every kind of value behind a fruit, so that the builtins meet each kind.
constexpr int dataSets = 4;
template <class E>
typename E::Value data(int which) {
  using V = typename E::Value;
  switch (which) {
    case 0:
      return E::list({fruit<E>("Apple", "apple.jpg", 1400), fruit<E>("Fig <&>", "fig.jpg", 1400)});
    case 1:
      return E::list(
          {fruit<E>("Apple", "apple.jpg", 1400), fruit<E>("Cherry", "cherry.jpg", 1400)});
    case 2:
      return E::list({fruit<E>("apple", "apple.svg", 1400), fruit<E>("kiwi", "kiwi.svg", 1400)});
    default:
      return E::list({
          fruit<E>("Kiwi \"&\" <co>", "a b/c?d=e&f", -7),
          E::map({{"b", E::list({V{1.5}, V{std::string("x")}, V{true}, V{}})},
                  {"a", V{int64_t(1)}},
                  {"empty", E::map({})},
                  {"add", E::function([](const typename E::List& a) {
                     int64_t s = 0;
                     for (auto& v : a)
                       if (auto* i = std::get_if<int64_t>(&v.v)) s += *i;
                     return V{s};
                   })},
                  {"boom", E::function([](const typename E::List&) -> V {
                     throw std::runtime_error("boom");
                   })}}),
          V{"t\xc3\xa9xt <'\"&> \x01\xff\xe2\x80\xa8\0end"s},
          V{int64_t(-9007199254740993)},
          V{0.1},
          V{false},
          V{},
          E::list({}),
      });
  }
}

template <class E>
Outcome run(const std::string& text, int which) {
  Outcome o;
  try {
    auto t = E::parse(text);
    auto d = data<E>(which);
    E::execute(t, d, [&](std::string_view piece) {
      size_t room = outputLimit - o.out.size();
      o.out.append(piece.substr(0, room));
      if (piece.size() > room) throw OutputLimit{};
    });
  } catch (const OutputLimit&) {
    o.error = "(output limit)";
  } catch (const std::runtime_error& e) {
    o.error = e.what();
  }
  return o;
}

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
