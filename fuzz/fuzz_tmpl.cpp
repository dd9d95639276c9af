// fuzz-libs: pb_tmpl
// Any text as vote.html: it parses or fails with a "template: vote.html:LINE: " message; what
// parses runs over the page's data (two fruits) and either finishes or fails with a
// "template: vote.html:" message, the same way each time.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tmpl/tmpl.h"

namespace {

// Output beyond this stops a run: a small template can print without end through nested
// "range" and "template" calls.
constexpr size_t maxOutput = 1 << 20;

struct OutputLimit {};

tmpl::Value fruit(std::string name, std::string img, int64_t elo) {
  return tmpl::record("Fruit", {{"Name", tmpl::Value{std::move(name)}},
                                {"Img", tmpl::Value{std::move(img)}},
                                {"Elo", tmpl::Value{elo}}});
}

// Runs the template; the output (cut at the limit) and the error text, "" when it finished.
std::pair<std::string, std::string> run(const tmpl::Template& t, const tmpl::Value& data) {
  std::string out;
  try {
    tmpl::execute(t, "vote.html", data, [&](std::string_view piece) {
      if (out.size() + piece.size() > maxOutput) throw OutputLimit{};
      out.append(piece);
    });
    return {out, ""};
  } catch (const OutputLimit&) {
    return {out, "(limit)"};
  } catch (const std::runtime_error& e) {
    std::string error = e.what();
    if (!error.starts_with("template: vote.html:")) abort();
    return {out, error};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  static const tmpl::Value page =
      tmpl::list({fruit("Apple", "apple.jpg", 1400), fruit("Fig <&>", "fig.jpg", 1400)});
  tmpl::Template t;
  try {
    t = tmpl::parse("vote.html", text);
  } catch (const std::runtime_error& e) {
    if (!std::string_view(e.what()).starts_with("template: vote.html:")) abort();
    return 0;
  }
  auto first = run(t, page);
  // A parsed set is read-only: running it again gives the same bytes and the same end.
  if (run(t, page) != first) abort();
  return 0;
}
