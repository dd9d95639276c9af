// Language cases: (template, output) and (template, error) tables over the page's own data.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tmpl/tmpl.h"

namespace {

using tmpl::Value;

// The type name and field order show in the tables: errors say "in type Fruit" or "[]Fruit", and a
// fruit prints as {Apple apple.jpg 1400}, so neither can change on its own.
Value fruit(std::string name, std::string img, int64_t elo) {
  return tmpl::record(
      "Fruit",
      {{"Name", Value{std::move(name)}}, {"Img", Value{std::move(img)}}, {"Elo", Value{elo}}});
}

// Dot is the page's data: two fruits. "$" is the same; extra values come through functions.
Value pageData() {
  // The second name holds <, & and > so that raw and escaped output differ. Both Elo values are
  // equal, so eq must look at other fields to tell the fruits apart.
  return tmpl::list({fruit("Apple", "apple.jpg", 1400), fruit("Fig <&>", "fig.jpg", 1400)});
}

// A value with every kind in it, reached by index from a map.
Value kinds() {
  // The list is unsorted to show that its order is kept, while "map" is given b before a and
  // expected back in key order. "text" has five letters but six bytes in UTF-8, hence a len of 6.
  // "boom" throws when called, which proves both that an argument was skipped and how a function's
  // failure is reported.
  return tmpl::map({
      {"list", tmpl::list({Value{int64_t(3)}, Value{int64_t(1)}, Value{int64_t(2)}})},
      {"empty", tmpl::list({})},
      {"map", tmpl::map({{"b", Value{int64_t(2)}}, {"a", Value{int64_t(1)}}})},
      {"text", Value{std::string("héllo")}},
      {"zero", Value{int64_t(0)}},
      {"float", Value{2.5}},
      {"nil", Value{}},
      {"add", tmpl::function([](const tmpl::List& a) {
         int64_t s = 0;
         for (auto& v : a) s += std::get<int64_t>(v.v);
         return Value{s};
       })},
      {"boom",
       tmpl::function([](const tmpl::List&) -> Value { throw std::runtime_error("boom"); })},
      {"fruit", fruit("Kiwi", "kiwi.jpg", 7)},
  });
}

// Parses and executes under one name, so the text outside any define is what runs. Failures leave
// as exceptions for the two check functions to handle, and output written before a failure is lost
// with the local string.
std::string run(const std::string& text, const Value& data) {
  auto t = tmpl::parse("vote.html", text);
  std::string out;
  tmpl::execute(t, "vote.html", data, [&](std::string_view s) { out.append(s); });
  return out;
}

// C strings end at the first zero byte, so the html case about one spells it \x00 for the template
// parser to decode.
struct Case {
  const char* text;
  const char* want;
};

void checkAll(const std::vector<Case>& cases, const Value& data) {
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(run(c.text, data), c.want) << c.text;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.text << " threw " << e.what();
    }
  }
}

// Actions write values unescaped unless html is applied. Inside range, $ is still the whole page,
// so {{$}}{{break}} prints the full list once.
TEST(Output, PageData) {
  // In the self-calling case the first pass sees two fruits and prints 2, the call with slice . 1
  // prints 1, and the next slice is empty, which ends the recursion: 21.
  checkAll(
      {
          {"", ""},
          {"plain <b>text</b>\n", "plain <b>text</b>\n"},
          {"{{len .}}", "2"},
          {"{{(index . 0).Name}} {{(index . 1).Elo}}", "Apple 1400"},
          {"{{range .}}[{{.Name}}|{{.Img}}|{{.Elo}}]{{end}}",
           "[Apple|apple.jpg|1400][Fig <&>|fig.jpg|1400]"},
          {"{{range $i, $f := .}}{{$i}}={{$f.Name}};{{end}}", "0=Apple;1=Fig <&>;"},
          {"{{range $f := .}}{{$f.Img}} {{end}}", "apple.jpg fig.jpg "},
          {"{{with index . 1}}{{.Name | html}}{{end}}", "Fig &lt;&amp;&gt;"},
          {"{{.}}", "[{Apple apple.jpg 1400} {Fig <&> fig.jpg 1400}]"},
          {"{{index . 0}}", "{Apple apple.jpg 1400}"},
          {"{{printf \"%+v\" (index . 0)}}", "{Name:Apple Img:apple.jpg Elo:1400}"},
          {"{{range .}}{{$}}{{break}}{{end}}", "[{Apple apple.jpg 1400} {Fig <&> fig.jpg 1400}]"},
          {"{{if index . 0}}fruits are never empty{{end}}", "fruits are never empty"},
          {"{{eq (index . 0) (index . 0)}} {{eq (index . 0) (index . 1)}}", "true false"},
          {"{{if .}}{{len .}}{{template \"vote.html\" slice . 1}}{{end}}",
           "21"},  // the file calls itself
      },
      pageData());
}

// Backslashes are doubled for C++, so the template parser decodes \t or \101 itself, but keeps \n
// as two characters between backquotes. Character constants are integers, hence 97 for 'a'. A
// leading 0 or 0o means octal: 017 is 8 + 7 = 15.
TEST(Output, ConstantsAndPrintedForms) {
  checkAll(
      {
          {"{{1}} {{-1}} {{+7}} {{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}}",
           "1 -1 7 31 15 15 5 1000"},
          {"{{1.5}} {{1e3}} {{.25}} {{0.1}} {{1e21}} {{2.0}}", "1.5 1000 0.25 0.1 1e+21 2"},
          {"{{'a'}} {{'\\n'}} {{'é'}} {{'\\x41'}} {{'\\u00e9'}}", "97 10 233 65 233"},
          {"{{\"a\\tb\\\"c\\\\\"}}|{{`raw\\n`}}|{{\"\\u00e9\\x41\\101\"}}", "a\tb\"c\\|raw\\n|éAA"},
          {"{{true}} {{false}} {{print nil}}", "true false <nil>"},
          {"{{-9223372036854775808}} {{9223372036854775807}}",
           "-9223372036854775808 9223372036854775807"},
          {"{{index . \"map\"}} {{index . \"list\"}} {{index . \"empty\"}}",
           "map[a:1 b:2] [3 1 2] []"},
          {"{{index . \"nil\"}} {{index . \"float\"}} {{index . \"add\"}}", "<nil> 2.5 <func>"},
          {"{{.text}} {{.fruit.Name}} {{.missing}}", "héllo Kiwi <nil>"},
      },
      kinds());
}

// A trim marker needs a space beside the minus: {{-3}} is the number, {{- 1}} trims the text
// before it. A comment prints nothing, but its markers still trim.
TEST(Output, TrimMarkersAndComments) {
  checkAll(
      {
          {"a  {{- 1 -}}  b", "a1b"},
          {"a \n\t{{- 1}} b", "a1 b"},
          {"a {{1 -}} \r\n b", "a 1b"},
          {"{{3 -}} 4", "34"},
          {"{{-3}} {{ -3 }}", "-3 -3"},
          {"a{{/* comment\n over lines */}}b", "ab"},
          {"a {{- /* trimmed */ -}} b", "ab"},
          {"a {{- /* left only */}} b", "a b"},
          {"{{range .}} {{- .Name -}} , {{- end}}", "Apple,Fig <&>,"},
      },
      pageData());
}

// Zero, empty text, false and nil count as empty, so {{if $i}} skips the comma in the round where
// $i is 0.
TEST(Output, Control) {
  // Over 3 1 2, continue drops the 1 and gives 32, while break stops there and gives 3. Nested,
  // break ends the inner loop alone, so each of the three outer rounds prints "3;". The inner loop
  // reaches the list through $, because dot is a number there.
  checkAll(
      {
          {"{{if 0}}a{{else if \"\"}}b{{else if .}}c{{else}}d{{end}}", "c"},
          {"{{if false}}a{{else}}b{{end}}{{if 1}}c{{end}}{{if 0.0}}x{{end}}{{if .nil}}x{{end}}",
           "bc"},
          {"{{with .zero}}x{{else}}zero is empty{{end}}", "zero is empty"},
          {"{{with .list}}{{len .}}{{end}}", "3"},
          {"{{range .empty}}x{{else}}none{{end}}", "none"},
          {"{{range .map}}{{.}}{{end}} {{range $k, $v := .map}}{{$k}}{{$v}}{{end}}", "12 a1b2"},
          {"{{range .list}}{{if eq . 1}}{{continue}}{{end}}{{.}}{{end}}", "32"},
          {"{{range .list}}{{if eq . 1}}{{break}}{{end}}{{.}}{{end}}", "3"},
          {"{{range .list}}{{range $.list}}{{if eq . 1}}{{break}}{{end}}{{.}}{{end}};{{end}}",
           "3;3;3;"},
          {"{{range $i, $e := .list}}{{if $i}},{{end}}{{$i}}:{{$e}}{{end}}", "0:3,1:1,2:2"},
      },
      kinds());
}

// := makes a new variable in the current block, while = changes the one already visible. The inner
// {{$x := 3}} therefore leaves the outer 1 alone, giving 31, but {{$x = 2}} is still seen after
// the if ends. A variable declared in an if condition is visible in its else too; otherwise the $f
// row would not parse.
TEST(Output, Variables) {
  checkAll(
      {
          {"{{$x := 1}}{{$x}}{{$x = 2}}{{$x}}", "12"},
          {"{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
          {"{{$x := 1}}{{if true}}{{$x := 3}}{{$x}}{{end}}{{$x}}", "31"},
          {"{{$x := .text}}{{with .fruit}}{{$x}}-{{.Name}}-{{$.text}}{{end}}", "héllo-Kiwi-héllo"},
          {"{{if $f := .fruit}}{{$f.Elo}}{{else}}{{$f}}{{end}}", "7"},
          {"{{$x := 5}}{{range .list}}{{$x = .}}{{end}}{{$x}}", "2"},
          {"{{with $m := .map}}{{$m.a}}{{end}}", "1"},
          {"{{$x := .map}}{{with $x}}{{$x = 1}}{{.b}}{{end}}", "2"},  // dot keeps the old value
          {"{{$l := slice .list 1}}{{$l}}", "[1 2]"},
      },
      kinds());
}

// In a called template both dot and $ are the argument, or nil without one, and its variables are
// separate from the caller's: "d" prints its own 1 and the caller's 9 is untouched.
TEST(Output, Templates) {
  // "n" runs over [3 1 2], [1 2] and [2], printing 321, and stops on the empty slice. An empty
  // define under the file's own name leaves the main text in force; in the parse errors, one with
  // a body clashes.
  checkAll(
      {
          {"{{define \"row\"}}<{{.}}>{{end}}{{range .list}}{{template \"row\" .}}{{end}}",
           "<3><1><2>"},
          {"{{define \"x\"}}[{{.}}|{{$}}]{{end}}{{template \"x\" 5}}{{template \"x\"}}",
           "[5|5][<nil>|<nil>]"},
          {"{{block \"b\" .text}}({{.}}){{end}}!", "(héllo)!"},
          {"{{define \"b\"}}{{end}}{{block \"b\" 1}}kept{{end}}", "kept"},  // an empty one yields
          {"{{define \"n\"}}{{if .}}{{len .}}{{template \"n\" slice . 1}}{{end}}{{end}}{{template "
           "\"n\" .list}}",
           "321"},
          {"{{define \"d\"}}{{$x := 1}}{{$x}}{{end}}{{$x := 9}}{{template \"d\"}}{{$x}}", "19"},
          {"{{define \"vote.html\"}}{{end}}main", "main"},
      },
      kinds());
}

// and yields its first empty argument or else the last; or yields its first non-empty one or else
// the last. So or 0 "" yields empty text, which leaves two spaces in the expected line. Index 99
// and the throwing function would fail the row if evaluated. A piped value becomes the last
// argument, so "x" piped to printf "%s-%s" "y" gives y-x.
TEST(Output, Functions) {
  // eq is true if the first argument equals any later one. print puts a space between neighbours
  // only if neither is text, so 1 2 "a" "b" 3 nil becomes 1 2ab3 <nil>; println puts one between 1
  // and "a" as well. Indexing text yields a byte: "abc" at 1 is 98.
  checkAll(
      {
          {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" 3}} {{or 0 \"\"}} {{not 0}} {{not .list}}",
           "0 2 3  true false"},
          {"{{and 0 (index .list 99)}} {{or 1 (call .boom)}}", "0 1"},  // short-circuit
          {"{{len .text}} {{len .map}} {{len \"\"}}", "6 2 0"},
          {"{{index .list 2}} {{index .map \"b\"}} {{index .map \"z\"}} {{index \"abc\" 1}}",
           "2 2 <nil> 98"},
          {"{{index . \"fruit\" | printf \"%v\"}} {{index .}}",
           "{Kiwi kiwi.jpg 7} map[add:<func> boom:<func> empty:[] float:2.5 fruit:{Kiwi kiwi.jpg "
           "7} list:[3 1 2] map:map[a:1 b:2] nil:<nil> text:héllo zero:0]"},
          {"{{slice .list 1}} {{slice .list 1 2}} {{slice .list}} {{slice \"abcd\" 1 3}} {{slice "
           ".list 0 1 3}}",
           "[1 2] [1] [3 1 2] bc [3]"},
          {"{{call .add 1 2 3}} {{call .add}}", "6 0"},
          {"{{eq 1 1}} {{eq 1 2 3 1}} {{eq \"a\" \"a\"}} {{eq nil nil}} {{eq .nil 1}} {{eq true "
           "true}}",
           "true true true true false true"},
          {"{{ne 1 2}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}} {{lt -1 0}}",
           "true true true true false true"},
          {"{{print 1 2 \"a\" \"b\" 3 nil}}|{{println 1 \"a\"}}|{{print}}", "1 2ab3 <nil>|1 a\n|"},
          {"{{html \"<a href='x'>\\\"&\\\"</a>\\x00\"}}",
           "&lt;a href=&#39;x&#39;&gt;&#34;&amp;&#34;&lt;/a&gt;\xEF\xBF\xBD"},
          {"{{html 1 2}} {{html .list}}", "1 2 [3 1 2]"},
          {"{{js \"it's \\\"<b>\\\" & a=b\\\\\\n`\"}}",
           "it\\'s \\\"\\u003Cb\\u003E\\\" \\u0026 a\\u003Db\\\\\\u000A\\u0060"},
          {"{{urlquery \"a b&c=d/é~\"}}", "a+b%26c%3Dd%2F%C3%A9~"},
          {"{{.text | len}} {{1 | eq 1}} {{\"x\" | printf \"%s-%s\" \"y\"}} {{.list | len | printf "
           "\"%d\"}}",
           "6 true y-x 3"},
          {"{{(index .list 0) | printf \"%03d\"}} {{(index .map \"b\") | printf \"%d%s\" 1}}",
           "003 1%!s(int=2)"},
      },
      kinds());
}

// Mistakes in a format become %! markers in the output instead of exceptions, so they are tested
// here and not among the errors.
TEST(Output, Printf) {
  // The sign counts towards the width: %05d of -42 is -0042. Precision on text counts characters,
  // so %.2s of "héllo" keeps hé, which is three bytes. A * takes its number from the arguments
  // just before the value: %*d with 4 and 1 pads the 1 to four columns.
  checkAll(
      {
          {"{{printf \"%d|%5d|%-5d|%05d|%+d|%x|%X|%#x|%o|%b|%c|%q|%U\" 42 42 42 -42 42 255 255 255 "
           "8 5 233 97 233}}",
           "42|   42|42   |-0042|+42|ff|FF|0xff|10|101|é|'a'|U+00E9"},
          {"{{printf \"%s|%q|%v|%10s|%-4s|%.2s|%x\" \"hé\" \"a\\\"b\\n\" \"t\" \"r\" \"l\" "
           "\"héllo\" \"hi\"}}",
           "hé|\"a\\\"b\\n\"|t|         r|l   |hé|6869"},
          {"{{printf \"%f|%.2f|%e|%g|%.3g|%v|%8.3f|%E\" 1.5 3.14159 1234.5678 0.1 1234.5678 2.5 "
           "3.14159 1e6}}",
           "1.500000|3.14|1.234568e+03|0.1|1.23e+03|2.5|   3.142|1.000000E+06"},
          {"{{printf \"%t|%v|%v|%v|%%|%d\" true nil .list .map .list}}",
           "true|<nil>|[3 1 2]|map[a:1 b:2]|%|[3 1 2]"},
          {"{{printf \"%d|%s|%z\" \"x\" 1 1}}", "%!d(string=x)|%!s(int=1)|%!z(int=1)"},
          {"{{printf \"%d %d\" 1}}|{{printf \"%d\" 1 2 \"x\"}}|{{printf \"a%\"}}",
           "1 %!d(MISSING)|1%!(EXTRA int=2, string=x)|a%!(NOVERB)"},
          {"{{printf \"%*d|%-*d|%.*f\" 4 1 3 2 1 3.14159}}", "   1|2  |3.1"},
          {"{{printf \"%s\" nil}} {{printf \"%f\" 1}} {{printf \"%.1q\" \"abc\"}}",
           "%!s(<nil>) %!f(int=1) \"a\""},
      },
      kinds());
}

// want is the complete exception text, so a change to a message's wording, line or column must be
// made here too.
struct ErrorCase {
  const char* text;
  const char* want;
};

// A row passes only if run throws a std::runtime_error with the expected text. An exception of
// another type is not caught here, and ends the test with the remaining rows unchecked.
void checkErrors(const std::vector<ErrorCase>& cases, const Value& data) {
  for (const auto& c : cases) {
    try {
      std::string out = run(c.text, data);
      ADD_FAILURE() << c.text << " gave " << out;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.want) << c.text;
    }
  }
}

TEST(Errors, Parse) {
  // Several rows pin down scopes: a variable declared in an if is unknown after it, a define does
  // not see variables around it, and the else of a range is outside the loop. Unknown functions
  // are found here, without running anything, but unknown templates only in execution.
  checkErrors(
      {
          {"a\n{{/* open", "template: vote.html:2: unclosed comment"},
          {"{{/* x */ }}", "template: vote.html:1: comment ends before closing delimiter"},
          {"{{/* x */}", "template: vote.html:1: comment ends before closing delimiter"},
          {"\n{{.Name\n\n", "template: vote.html:2: unclosed action"},
          {"{{", "template: vote.html:1: unclosed action"},
          {"{{foo .}}", "template: vote.html:1: function \"foo\" not defined"},
          {"{{if .}}\nx\n", "template: vote.html:3: unexpected EOF"},
          {"{{define \"a\"}}", "template: vote.html:1: unexpected EOF"},
          {"{{end}}", "template: vote.html:1: unexpected {{end}}"},
          {"{{else}}", "template: vote.html:1: unexpected {{else}}"},
          {"{{if 1}}{{else}}{{else}}{{end}}", "template: vote.html:1: unexpected {{else}}"},
          {"{{range .}}{{else if 1}}{{end}}", "template: vote.html:1: {{else if}} outside {{if}}"},
          {"{{$x}}", "template: vote.html:1: undefined variable \"$x\""},
          {"{{$x = 1}}", "template: vote.html:1: undefined variable \"$x\""},
          {"{{if 1}}{{$x := 1}}{{end}}{{$x}}", "template: vote.html:1: undefined variable \"$x\""},
          {"{{$x := 1}}{{define \"d\"}}{{$x}}{{end}}",
           "template: vote.html:1: undefined variable \"$x\""},
          {"{{break}}", "template: vote.html:1: {{break}} outside {{range}}"},
          {"{{range .}}{{else}}{{continue}}{{end}}",
           "template: vote.html:1: {{continue}} outside {{range}}"},
          {"{{range .}}{{define \"a\"}}{{end}}{{end}}",
           "template: vote.html:1: {{define}} is allowed only at the top level"},
          {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
           "template: vote.html:1: multiple definition of template \"a\""},
          {"x{{define \"vote.html\"}}y{{end}}",
           "template: vote.html:1: multiple definition of template \"vote.html\""},
          {"{{}}", "template: vote.html:1: missing value for command"},
          {"{{if}}{{end}}", "template: vote.html:1: missing value for if"},
          {"{{range}}{{end}}", "template: vote.html:1: missing value for range"},
          {"{{block \"b\"}}{{end}}", "template: vote.html:1: missing value for block"},
          {"{{template .}}", "template: vote.html:1: unexpected \".\" in template clause"},
          {"{{template}}", "template: vote.html:1: unexpected \"}}\" in template clause"},
          {"{{end 1}}", "template: vote.html:1: unexpected \"1\" in end"},
          {"{{. | }}", "template: vote.html:1: missing command after |"},
          {"{{. | 1}}", "template: vote.html:1: non executable command in pipeline stage 2"},
          {"{{nil}}", "template: vote.html:1: nil is not a command"},
          {"{{(1}}", "template: vote.html:1: unclosed left paren"},
          {"{{1)}}", "template: vote.html:1: unexpected right paren"},
          {"{{.A\"x\"}}", "template: vote.html:1: unexpected \"\\\"x\\\"\" in operand"},
          {"{{print if}}", "template: vote.html:1: unexpected <if> in operand"},
          {"{{@}}", "template: vote.html:1: bad character U+0040 '@'"},
          {"{{3x}} {{1__0}} {{0x}}", "template: vote.html:1: bad number syntax: \"3x\""},
          {"{{99999999999999999999}}",
           "template: vote.html:1: number out of range: \"99999999999999999999\""},
          {"{{\"abc}}", "template: vote.html:1: unterminated quoted string"},
          {"{{\"a\nb\"}}", "template: vote.html:1: unterminated quoted string"},
          {"{{`abc}}", "template: vote.html:1: unterminated raw quoted string"},
          {"{{'a}}", "template: vote.html:1: unterminated character constant"},
          {"{{'ab'}}", "template: vote.html:1: invalid character constant: 'ab'"},
          {"{{\"\\q\"}}", "template: vote.html:1: invalid quoted text: \"\\q\""},
          {"{{\"x\".A}}", "template: vote.html:1: unexpected . after term \"\\\"x\\\"\""},
          {"{{range $i, 1}}{{end}}", "template: vote.html:1: range can only initialize variables"},
          {"{{$x : 1}}", "template: vote.html:1: expected :="},
      },
      pageData());
}

// Lines count from 1 and columns from 0: in {{.Name}} the braces take columns 0 and 1, so the
// field is at 1:2. A failed template call is located at the quoted name, which puts "row" at
// column 12.
TEST(Errors, Execution) {
  // The name after "executing" is the running template's, so a failure inside "r" names r although
  // the location starts with the file. Integers and floats are not converted for comparison, so lt
  // 1 1.5 is an error.
  checkErrors(
      {
          {"{{.Name}}",
           "template: vote.html:1:2: executing \"vote.html\" at <.Name>: can't evaluate field Name "
           "in type []Fruit"},
          {"{{range .}}\n  {{.name}}{{end}}",
           "template: vote.html:2:4: executing \"vote.html\" at <.name>: can't evaluate field name "
           "in type Fruit"},
          {"{{(index . 0).Name.Size}}",
           "template: vote.html:1:2: executing \"vote.html\" at <(index . 0).Name.Size>: can't "
           "evaluate field Size in type string"},
          {"{{index . 2}}",
           "template: vote.html:1:2: executing \"vote.html\" at <index . 2>: error calling index: "
           "index out of range: 2 with length 2"},
          {"{{index . 3}}",
           "template: vote.html:1:2: executing \"vote.html\" at <index . 3>: error calling index: "
           "index out of range: 3"},
          {"{{index . -1}}",
           "template: vote.html:1:2: executing \"vote.html\" at <index . -1>: error calling index: "
           "index out of range: -1"},
          {"{{index . \"a\"}}",
           "template: vote.html:1:2: executing \"vote.html\" at <index . \"a\">: error calling "
           "index: can't index list with position of type string"},
          {"{{index 1 0}}",
           "template: vote.html:1:2: executing \"vote.html\" at <index 1 0>: error calling index: "
           "can't index item of type int"},
          {"x{{template \"row\" .}}",
           "template: vote.html:1:12: executing \"vote.html\" at <{{template \"row\" .}}>: "
           "template \"row\" not defined"},
          {"{{range index . 0}}{{end}}",
           "template: vote.html:1:8: executing \"vote.html\" at <index . 0>: range can't iterate "
           "over {Apple apple.jpg 1400}"},
          {"{{range 5}}{{end}}",
           "template: vote.html:1:8: executing \"vote.html\" at <5>: range can't iterate over 5"},
          {"{{define \"r\"}}{{.X}}{{end}}{{template \"r\" index . 0}}",
           "template: vote.html:1:16: executing \"r\" at <.X>: can't evaluate field X in type "
           "Fruit"},
          {"{{len 3}}",
           "template: vote.html:1:2: executing \"vote.html\" at <len 3>: error calling len: len of "
           "type int"},
          {"{{len}}",
           "template: vote.html:1:2: executing \"vote.html\" at <len>: wrong number of args for "
           "len: want 1 got 0"},
          {"{{not 1 2}}",
           "template: vote.html:1:2: executing \"vote.html\" at <not 1 2>: wrong number of args "
           "for not: want 1 got 2"},
          {"{{eq 1}}",
           "template: vote.html:1:2: executing \"vote.html\" at <eq 1>: wrong number of args for "
           "eq: want at least 2 got 1"},
          {"{{and}}",
           "template: vote.html:1:2: executing \"vote.html\" at <and>: wrong number of args for "
           "and: want at least 1 got 0"},
          {"{{eq 1 \"1\"}}",
           "template: vote.html:1:2: executing \"vote.html\" at <eq 1 \"1\">: error calling eq: "
           "incompatible types for comparison: int and string"},
          {"{{lt 1 1.5}}",
           "template: vote.html:1:2: executing \"vote.html\" at <lt 1 1.5>: error calling lt: "
           "incompatible types for comparison: int and float"},
          {"{{lt true false}}",
           "template: vote.html:1:2: executing \"vote.html\" at <lt true false>: error calling lt: "
           "invalid type for comparison: bool"},
          {"{{eq . .}}",
           "template: vote.html:1:2: executing \"vote.html\" at <eq . .>: error calling eq: "
           "non-comparable type []Fruit"},
          {"{{slice . 1 0}}",
           "template: vote.html:1:2: executing \"vote.html\" at <slice . 1 0>: error calling "
           "slice: invalid slice index: 1 > 0"},
          {"{{slice . 3}}",
           "template: vote.html:1:2: executing \"vote.html\" at <slice . 3>: error calling slice: "
           "index out of range: 3"},
          {"{{slice \"ab\" 0 1 2}}",
           "template: vote.html:1:2: executing \"vote.html\" at <slice \"ab\" 0 1 2>: error "
           "calling slice: can't 3-index slice a text"},
          {"{{call 1}}",
           "template: vote.html:1:2: executing \"vote.html\" at <call 1>: error calling call: "
           "can't call value of type int"},
          {"{{printf 1}}",
           "template: vote.html:1:2: executing \"vote.html\" at <printf 1>: error calling printf: "
           "format of type int, want a text"},
          {"{{. 1}}",
           "template: vote.html:1:2: executing \"vote.html\" at <.>: can't give argument to "
           "non-function ."},
          {"{{1 | .Name}}",
           "template: vote.html:1:6: executing \"vote.html\" at <.Name>: can't give argument to "
           "non-function .Name"},
      },
      pageData());
  checkErrors({{"{{call .boom 1}}",
                "template: vote.html:1:2: executing \"vote.html\" at <call .boom 1>: error calling "
                "call: boom"}},
              kinds());
}

// run cannot express this, as it uses one name for both steps. A file of nothing but defines
// parses; the failure comes from execute, and its message names no line.
TEST(Errors, UnknownEntryTemplate) {
  auto t = tmpl::parse("vote.html", "{{define \"a\"}}{{end}}");
  try {
    tmpl::execute(t, "b", Value{}, [](std::string_view) {});
    ADD_FAILURE() << "executed a template that is not there";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "template: no template \"b\" in vote.html");
  }
  std::string out;
  // The same parsed template runs again after the failed call, so a failure must leave it usable.
  // An empty body writes nothing.
  tmpl::execute(t, "a", Value{}, [&](std::string_view s) { out += s; });
  EXPECT_EQ(out, "");
}

}  // namespace
