// Parse and execute of a typical vote page: the service does both on every page request.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tmpl/tmpl.h"

namespace {

using tmpl::Value;

// About 3 KiB: a head with styles, a form with one button per fruit, and a footer.
const std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="utf-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Which fruit is better: {{(index . 0).Name | html}} or {{(index . 1).Name | html}}?</title>
  <style>
    body { font-family: system-ui, sans-serif; margin: 0; background: #fafaf7; color: #222; }
    header { padding: 1.5rem 2rem; background: #2f5d50; color: #fff; }
    header h1 { margin: 0; font-size: 1.6rem; font-weight: 600; }
    main { display: flex; gap: 2rem; justify-content: center; padding: 2rem; flex-wrap: wrap; }
    form { margin: 0; }
    button.fruit { border: 2px solid #ccc; border-radius: 12px; background: #fff; padding: 1rem;
                   width: 18rem; cursor: pointer; transition: border-color 0.2s; }
    button.fruit:hover { border-color: #2f5d50; }
    button.fruit img { width: 100%; height: 14rem; object-fit: cover; border-radius: 8px; }
    button.fruit .name { display: block; font-size: 1.3rem; margin-top: 0.6rem; }
    button.fruit .elo { display: block; color: #777; font-size: 0.9rem; }
    footer { text-align: center; color: #999; font-size: 0.8rem; padding: 2rem; }
  </style>
</head>
<body>
  {{- /* the two contestants of this request, drawn at random */ -}}
  <header><h1>Pick the better fruit</h1></header>
  <main>
    {{- range $i, $f := .}}
    <form method="post" action="/">
      <button class="fruit" type="submit" name="contestant" value="{{html $f.Name}}"
              id="fruit-{{$i}}" data-elo="{{$f.Elo}}">
        <img src="/img/{{urlquery $f.Img}}" alt="{{html $f.Name}}" loading="lazy">
        <span class="name">{{html $f.Name}}</span>
        <span class="elo">{{printf "rating %d" $f.Elo}}</span>
      </button>
    </form>
    {{- end}}
  </main>
  {{with index . 0}}{{if gt .Elo 1500}}<p class="hint">{{.Name}} is a favourite.</p>{{end}}{{end}}
  <footer>
    {{- block "footer" .}}
    Two of our fruits, {{len .}} in all on this page. Votes are logged, never counted.
    {{- end}}
  </footer>
  <script>
    const names = ["{{js (index . 0).Name}}", "{{js (index . 1).Name}}"];
    document.querySelectorAll("button.fruit").forEach((b, i) => b.title = names[i]);
  </script>
</body>
</html>
)";

// The data that page refers to. The ampersand in one name and the space in one image path are
// characters that html and urlquery have to change, and a rating of 1400 does not meet the page's
// condition of more than 1500.
Value fruits() {
  auto fruit = [](const char* name, const char* img) {
    return tmpl::record("Fruit", {{"Name", Value{std::string(name)}},
                                  {"Img", Value{std::string(img)}},
                                  {"Elo", Value{int64_t(1400)}}});
  };
  return tmpl::list({fruit("Blood orange", "blood orange.jpg"), fruit("Kiwi & co", "kiwi.jpg")});
}

void parseRepeatedly(benchmark::State& state, const std::string& text) {
  // DoNotOptimize keeps the compiler from dropping a result that nobody reads. The parsed set is a
  // temporary, so freeing it is part of the measured time.
  for (auto _ : state) benchmark::DoNotOptimize(tmpl::parse("vote.html", text));
  // The library divides this total by the elapsed time to give a rate in bytes per second.
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

// Execution of one parsed set over the two fruits, into a buffer.
void executeRepeatedly(benchmark::State& state, const std::string& text) {
  // Parsing and building the data happen before the loop, so they are not timed.
  auto t = tmpl::parse("vote.html", text);
  Value data = fruits();
  std::string out;
  for (auto _ : state) {
    // Clearing in each round keeps the output from piling up, and the string normally keeps its
    // storage, so later rounds measure little allocation.
    out.clear();
    tmpl::execute(t, "vote.html", data, [&](std::string_view s) { out.append(s); });
    benchmark::DoNotOptimize(out.data());
  }
  // out still holds the last round's output, so this is the size of one page and not a sum over
  // the rounds.
  state.counters["output_bytes"] = double(out.size());
}

void Parse(benchmark::State& state) {
  parseRepeatedly(state, page);
}
BENCHMARK(Parse);

void Execute(benchmark::State& state) {
  executeRepeatedly(state, page);
}
BENCHMARK(Execute);

// What a page request pays: a fresh parse, then execution into a buffer.
void parseAndExecuteRepeatedly(benchmark::State& state, const std::string& text) {
  Value data = fruits();
  std::string out;
  for (auto _ : state) {
    auto t = tmpl::parse("vote.html", text);
    out.clear();
    tmpl::execute(t, "vote.html", data, [&](std::string_view s) { out.append(s); });
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["page_bytes"] = double(text.size());
  state.counters["output_bytes"] = double(out.size());
}

void ParseAndExecute(benchmark::State& state) {
  parseAndExecuteRepeatedly(state, page);
}
BENCHMARK(ParseAndExecute);

// The page the service ships, examples/templates/vote.html, as a page request meets it.
std::string examplePage() {
  // PB_SOURCE_DIR must be defined as a string literal, because it is joined to the path by placing
  // the two side by side. That makes the path independent of the directory the benchmark is
  // started from.
  std::ifstream in(PB_SOURCE_DIR "/examples/templates/vote.html");
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened fails the first test and an empty one the second. Throwing here
  // prevents a benchmark that would report times for an empty page.
  if (!in || text.str().empty()) throw std::runtime_error("cannot read the example page");
  return text.str();
}

void ParseExamplePage(benchmark::State& state) {
  // The file is read before the timed loop starts, so disk access does not count.
  parseRepeatedly(state, examplePage());
}
BENCHMARK(ParseExamplePage);

void ExecuteExamplePage(benchmark::State& state) {
  executeRepeatedly(state, examplePage());
}
BENCHMARK(ExecuteExamplePage);

// What a page request pays for the shipped page: a fresh parse, then execution.
void ParseAndExecuteExamplePage(benchmark::State& state) {
  parseAndExecuteRepeatedly(state, examplePage());
}
BENCHMARK(ParseAndExecuteExamplePage);

// Named-template calls nested 100000 deep: the cost of the heap frame stack per level.
void DeepCalls(benchmark::State& state) {
  // The template n calls itself with no condition, so nothing in the text itself ends the nesting.
  auto t = tmpl::parse("vote.html",
                       "{{define \"r\"}}{{if .}}{{template \"r\" slice . 1}}{{end}}{{end}}"
                       "{{define \"n\"}}{{template \"n\" .}}{{end}}{{template \"n\" .}}");
  for (auto _ : state) {
    try {
      // The writer discards its input, so no time goes into collecting output.
      tmpl::execute(t, "vote.html", Value{}, [](std::string_view) {});
    } catch (const std::exception& e) {
      // The exception is caught inside the loop, so a failing execution counts as a finished round
      // and the next one starts.
      benchmark::DoNotOptimize(e.what());
    }
  }
  // The factor is a fixed number and not a measured depth, so it has to change together with the
  // level bound stated for execute.
  state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(DeepCalls)->Unit(benchmark::kMillisecond);

// A file of many named templates, each defined and called once: finding them must not cost
// a scan of all the others per call site.
void ParseManyTemplates(benchmark::State& state) {
  std::string text;
  // Each round adds one line that defines a template and calls it once with its own number as the
  // data; for i = 7 both name "part7".
  for (int64_t i = 0; i < state.range(0); ++i) {
    std::string name = "\"part" + std::to_string(i) + "\"";
    text += "{{define " + name + "}}<p>{{.}}</p>{{end}}{{template " + name + " " +
            std::to_string(i) + "}}\n";
  }
  for (auto _ : state) benchmark::DoNotOptimize(tmpl::parse("vote.html", text));
  // Counting templates rather than rounds makes the two sizes comparable: if the rate drops from
  // 100 to 10000, the cost per template grows with the size of the file.
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.counters["file_bytes"] = double(text.size());
}
BENCHMARK(ParseManyTemplates)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
