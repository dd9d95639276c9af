// The two engines side by side for comparing them: the engine and the engine of the reference
// revision (tmpl_ref, built from that revision's sources by lib/tmpl/CMakeLists.txt), the data
// sets both run over, and one run's outcome. Used by the comparison test (compare.cpp) and the
// differential fuzz target (fuzz/fuzz_tmpl_compare.cpp). Any thread; nothing shared.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/tmpl.h"
#include "tmpl_ref/tmpl.h"

namespace tmpl_compare {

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
inline typename E::Value fruit(const char* name, const char* img, int64_t elo) {
  using V = typename E::Value;
  return E::record("Fruit",
                   {{"Name", V{std::string(name)}}, {"Img", V{std::string(img)}}, {"Elo", V{elo}}});
}

// The data sets: the fuzz target's two fruits, the guide's two fruits, the bench's two, and a
// list of every kind of value behind a fruit, so that the builtins meet each kind.
constexpr int dataSets = 4;
template <class E>
inline typename E::Value data(int which) {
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

// Parses `text` and runs it over data set `which` with engine E (Now or Ref).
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

}  // namespace tmpl_compare
