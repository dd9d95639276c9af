// The language at its edges, as a template author meets them: numbers compared across integer
// and float, byte-valued character constants, printf widths beyond reason, declarations that
// do not fit, variables and "$" through calls, and the budgets that keep a short file from
// running away.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tmpl/tmpl.h"

namespace {

using tmpl::Value;

Value fruit(std::string name, int64_t elo) {
  return tmpl::record("Fruit", {{"Name", Value{std::move(name)}},
                                {"Img", Value{std::string("x.jpg")}},
                                {"Elo", Value{elo}}});
}

const Value page = tmpl::list({fruit("Apple", 1400), fruit("Fig", 1400)});

// Runs the text as vote.html over the page's data; the output, or "error: " and the message.
std::string run(const std::string& text) {
  std::string out;
  try {
    auto t = tmpl::parse("vote.html", text);
    tmpl::execute(t, "vote.html", page, [&](std::string_view s) { out.append(s); });
  } catch (const std::runtime_error& e) {
    return "error: " + std::string(e.what());
  }
  return out;
}

struct Case {
  std::string text;
  std::string want;
};

void checkAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(run(c.text), c.want) << c.text.substr(0, 200);
}

TEST(Conformance, NumbersCompareByValueAcrossIntegerAndFloat) {
  checkAll({
      {"{{lt 1 1.5}} {{gt 2.5 2}} {{eq 1 1.0}} {{eq 3 1.5 3.0}} {{ne 2 2.5}} {{le 3 3.0}} "
       "{{ge 2 2.5}}",
       "true true true true true true false"},
      // exact, not through a double: 2^53 + 1 is above 2^53, and 2^63 - 1 below 2^63
      {"{{gt 9007199254740993 9007199254740992.0}} {{eq 9007199254740993 9007199254740992.0}} "
       "{{lt 9223372036854775807 9223372036854775808.0}} {{gt -9223372036854775808 -1e300}}",
       "true false true true"},
      {"{{if gt (index . 0).Elo 1399.5}}above{{end}}", "above"},
      {"{{lt 1.5 \"2\"}}",
       "error: template: vote.html:1:2: executing \"vote.html\" at <lt 1.5 \"2\">: error calling "
       "lt: incompatible types for comparison: float and string"},
  });
}

TEST(Conformance, Constants) {
  checkAll({
      {"{{'\\377'}} {{'\\101'}} {{'\\xff'}} {{'\\u00ff'}}", "255 65 255 255"},
      // a character is one UTF-8 sequence by its form: escaped bytes, overlong forms and
      // encoded surrogates included; a stray continuation byte or two characters are not one
      {"{{'\\xc3\\xa9'}} {{'\xC0\x80'}} {{'\xED\xA0\x80'}} {{'\xF7\xBF\xBF\xBF'}}",
       "233 0 55296 2097151"},
      {"{{'\x80'}}", "error: template: vote.html:1: invalid character constant: '\x80'"},
      {"{{'\xC3\xA9\x80'}}",
       "error: template: vote.html:1: invalid character constant: '\xC3\xA9\x80'"},
      {"{{with $a, $b := .}}{{end}}",
       "error: template: vote.html:1: too many declarations in with"},
      {"{{$a, $b := 1}}", "error: template: vote.html:1: too many declarations in command"},
  });
}

TEST(Conformance, PrintfWidthsBeyondAMillionWriteAMarker) {
  checkAll({
      {"{{printf \"%999999999d|%.999999999d|%*d|%-*d|\" 1 2 1000001 3 -9223372036854775808 4}}",
       "%!(BADWIDTH)1|%!(BADPREC)2|%!(BADWIDTH)3|%!(BADWIDTH)4|"},
      {"{{printf \"%1000000d\" 1 | len}} {{printf \"%.*d|%.*s|\" -1 0 -1 \"ab\"}}",
       "1000000 0|ab|"},
  });
}

TEST(Conformance, VariablesAndDollar) {
  checkAll({
      {"{{define \"e\"}}{{$}}{{with 5}}{{$}}{{end}}{{end}}{{template \"e\" print \"o\" \"k\"}}|"
       "{{define \"d\"}}{{$}}/{{with 5}}{{$}}{{end}}/{{range $}}{{len $}}{{end}}{{end}}"
       "{{template \"d\" slice . 1}}|{{len $}}",
       "okok|[{Fig x.jpg 1400}]/[{Fig x.jpg 1400}]/1|2"},
      // the new value may live inside the old one, which the assignment frees
      {"{{$l := slice . 0}}{{$l = index $l 0}}{{$l.Name}} {{$m := slice . 1}}{{if $m = index $m 0}}"
       "{{$m.Name}}{{end}}",
       "Apple Fig"},
      {"{{define \"a\"}}{{$}}{{$ = 7}}{{$}}{{end}}{{template \"a\" 1}}{{with 3}}{{$ = "
       ".}}{{end}}{{$}}",
       "173"},
  });
}

// The budgets: a page that needs more than ten million steps, or more than 64 MiB for the
// values it built plus the calls it has open, fails like any execution error, where the
// budget ran out.
TEST(Budgets, RunawayTemplatesFailInsteadOfHoldingTheThread) {
  const std::string kib(1024, 'x');
  std::string nested, variables;
  for (int i = 0; i < 50; ++i) nested += "{{if 1}}";
  nested += "{{template \"n\"}}";
  for (int i = 0; i < 50; ++i) nested += "{{end}}";
  for (int i = 0; i < 100; ++i) variables += "{{$v" + std::to_string(i) + " := 1}}";
  // Every call holds its open structures and its variables until it returns; where within a
  // call the budget runs out depends on what a frame costs.
  for (const std::string& text :
       {"{{define \"n\"}}" + nested + "{{end}}{{template \"n\"}}",
        "{{define \"n\"}}" + variables + "{{template \"n\"}}{{end}}{{template \"n\"}}"}) {
    std::string got = run(text);
    EXPECT_EQ(got.rfind("error: template: vote.html:1:", 0), 0u) << got;
    EXPECT_TRUE(got.find("executing \"n\"") != std::string::npos &&
                got.ends_with("exceeded maximum template memory (67108864 bytes)"))
        << got;
  }
  checkAll({
      // two calls per letter: 2^26 calls
      {"{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}{{end}}"
       "{{end}}{{template \"t\" \"abcdefghijklmnopqrstuvwxyz\"}}",
       "error: template: vote.html:1:63: executing \"t\" at <slice . 1>: exceeded maximum "
       "template steps (10000000)"},
      // dot doubles on every call
      {"{{define \"d\"}}{{template \"d\" print . .}}{{end}}{{template \"d\" \"x\"}}",
       "error: template: vote.html:1:29: executing \"d\" at <print . .>: exceeded maximum "
       "template memory (67108864 bytes)"},
      // an escaper stops as soon as its result would not fit
      {"{{define \"h\"}}{{template \"h\" html . .}}{{end}}{{template \"h\" \"&\"}}",
       "error: template: vote.html:1:29: executing \"h\" at <html . .>: exceeded maximum "
       "template memory (67108864 bytes)"},
      // a variable copies its text, and so does a call given that variable
      {"{{define \"v\"}}{{$x := .}}{{template \"v\" $x}}{{end}}{{template \"v\" \"" + kib + "\"}}",
       "error: template: vote.html:1:16: executing \"v\" at <$x := .>: exceeded maximum template "
       "memory (67108864 bytes)"},
      {"{{define \"p\"}}{{printf \"%1000000d\" 1 | len}}{{template \"p\"}}{{end}}{{template "
       "\"p\"}}",
       "error: template: vote.html:1:16: executing \"p\" at <printf \"%1000000d\" 1>: exceeded "
       "maximum template memory (67108864 bytes)"},
      // passing dot or "$" on copies nothing: only the depth limit stops this one
      {"{{define \"r\"}}{{if $}}{{template \"r\" $}}{{end}}{{end}}{{template \"r\" \"" + kib +
           "\"}}",
       "error: template: vote.html:1:33: executing \"r\" at <{{template \"r\" $}}>: exceeded "
       "maximum template depth (100000)"},
  });
}

}  // namespace
