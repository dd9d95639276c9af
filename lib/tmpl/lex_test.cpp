// The lexer on its own: (text, tokens) and (text, error) tables, where each token is written
// as its type and text, and the places tokens report.
#include "tmpl/lex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Allocations while `counting`, to show that lexing makes none.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

}  // namespace

// The replacements pair malloc with free on purpose; the compiler, seeing "new" inlined, would
// call that a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  if (counting) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
#pragma GCC diagnostic pop

namespace {

using tmpl::Lexer;
using tmpl::Tok;
using tmpl::Token;

std::string_view nameOf(Tok t) {
  switch (t) {
    case Tok::Eof:
      return "EOF";
    case Tok::Text:
      return "Text";
    case Tok::LeftDelim:
      return "{{";
    case Tok::RightDelim:
      return "}}";
    case Tok::Pipe:
      return "Pipe";
    case Tok::LeftParen:
      return "(";
    case Tok::RightParen:
      return ")";
    case Tok::Comma:
      return "Comma";
    case Tok::Declare:
      return "Declare";
    case Tok::Assign:
      return "Assign";
    case Tok::String:
      return "String";
    case Tok::RawString:
      return "Raw";
    case Tok::Char:
      return "Char";
    case Tok::Number:
      return "Number";
    case Tok::Variable:
      return "Var";
    case Tok::Field:
      return "Field";
    case Tok::Dot:
      return "Dot";
    case Tok::Ident:
      return "Ident";
  }
  return "?";
}

// Every token up to the end, one word each: "_" when white space came before it, the type,
// the text in brackets for texts, words and constants; delimiters as "{{", "{{-", "}}", "-}}".
// A failure ends the list with "error@POS: REASON".
std::string tokensOf(std::string_view text) {
  Lexer lexer(text);
  std::string out;
  try {
    while (true) {
      Token k = lexer.next();
      if (!out.empty()) out.push_back(' ');
      if (k.space()) out.push_back('_');
      if (k.type() == Tok::LeftDelim) {
        out += k.trim() ? "{{-" : "{{";
      } else if (k.type() == Tok::RightDelim) {
        out += k.trim() ? "-}}" : "}}";
      } else {
        out += nameOf(k.type());
        if (k.type() != Tok::Eof && k.type() != Tok::Dot && k.type() != Tok::Pipe &&
            k.type() != Tok::LeftParen && k.type() != Tok::RightParen && k.type() != Tok::Comma &&
            k.type() != Tok::Declare && k.type() != Tok::Assign)
          out.append("(").append(lexer.textOf(k)).append(")");
      }
      if (k.type() == Tok::Eof) break;
    }
  } catch (const tmpl::ParseError& e) {
    if (!out.empty()) out.push_back(' ');
    out += "error@" + std::to_string(e.pos) + ": " + e.reason;
  }
  return out;
}

struct Case {
  const char* text;
  const char* tokens;
};

TEST(Lexer, TextDelimitersAndTrimMarkers) {
  const Case cases[] = {
      {"", "EOF"},
      {"plain text", "Text(plain text) EOF"},
      {"a{{.}}b", "Text(a) {{ Dot }} Text(b) EOF"},
      {"{{.}}{{.}}", "{{ Dot }} {{ Dot }} EOF"},
      // "{{- " takes the white space before it off the text, " -}}" the white space after
      {"a \t\n{{- .}}", "Text(a) {{- Dot }} EOF"},
      {"{{. -}} \r\n b", "{{ Dot _-}} Text(b) EOF"},
      {"a {{- 1 -}} {{- 2 -}} b", "Text(a) {{- Number(1) _-}} {{- Number(2) _-}} Text(b) EOF"},
      {" \n {{- . -}} \n ", "{{- Dot _-}} EOF"},
      // any one white-space byte completes a marker
      {"a {{-\n.}}", "Text(a) {{- Dot }} EOF"},
      {"a {{-\t.}}", "Text(a) {{- Dot }} EOF"},
      {"{{.\r-}} b", "{{ Dot _-}} Text(b) EOF"},
      // a "-" without that white space belongs to the action: a number
      {"a {{-3}}", "Text(a ) {{ Number(-3) }} EOF"},
      {"{{3 -}}", "{{ Number(3) _-}} EOF"},
      {"{{3-}} b", "{{ Number(3) Number(-) }} Text( b) EOF"},
      {"{{-}}", "{{ Number(-) }} EOF"},
      // the white space of "{{- " is its own: it does not also start a " -}}"
      {"a {{- -}} b", "Text(a) {{- Number(-) }} Text( b) EOF"},
      // text never holds an action's inside, and an action never holds "{{"
      {"}} a }}", "Text(}} a }}) EOF"},
      {"{{ {{ }}", "{{ error@3: bad character U+007B '{'"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

// A long text is searched for "{{" many bytes at a time: whatever the place of the first one, and
// with single braces all around it and a third brace before it, the text ends right there.
TEST(Lexer, LongTextEndsAtItsFirstDelimiterWherever) {
  const std::string filler = "ab{ c{\nd {e";  // single braces, no two side by side
  for (size_t before = 0; before < 300; ++before) {
    for (const char* after : {"{{.}}", "{{{.}}", "{{- .}}"}) {
      std::string text;
      while (text.size() < before) text += filler;
      text.resize(before);
      text += after;
      text += filler + filler;
      SCOPED_TRACE(text);
      const size_t open = text.find("{{");
      Lexer lexer(text);
      Token k = lexer.next();
      if (open > 0) {
        ASSERT_EQ(k.type(), Tok::Text);
        EXPECT_EQ(k.pos, 0u);
        // "{{- " trims the white space before it
        size_t end = open;
        if (text.compare(open, 3, "{{-") == 0)
          while (end > 0 && tmpl::isSpace(text[end - 1])) --end;
        EXPECT_EQ(k.end, end);
        k = lexer.next();
      }
      ASSERT_EQ(k.type(), Tok::LeftDelim);
      EXPECT_EQ(k.pos, open);
    }
  }
}

TEST(Lexer, Comments) {
  const Case cases[] = {
      {"{{/* c */}}x", "Text(x) EOF"},
      {"a{{/* c */}}b", "Text(a) Text(b) EOF"},
      {"a {{- /* c */ -}} b", "Text(a) Text(b) EOF"},
      {"{{/* one\ntwo */}}", "EOF"},
      {"{{/**/}}", "EOF"},
      // "*/" must close it directly before the closing delimiter
      {"{{/* x */ }}", "error@0: comment ends before closing delimiter"},
      {"{{/* x */}", "error@0: comment ends before closing delimiter"},
      {"ab\n{{/* x */ y}}", "error@3: comment ends before closing delimiter"},
      // the first "*/" ends the comment, whatever follows
      {"{{/* a */ b */}}", "error@0: comment ends before closing delimiter"},
      // the "/*" that opens a comment cannot close it
      {"{{/*/}}", "error@0: unclosed comment"},
      {"a\n{{/* open", "error@2: unclosed comment"},
      {"{{- /* open", "error@0: unclosed comment"},
      // "/*" opens a comment only directly after "{{" or "{{- "
      {"{{ /* c */}}", "{{ error@3: bad character U+002F '/'"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(Lexer, TokensInsideActions) {
  const Case cases[] = {
      {"{{$x := .A.B | len}}", "{{ Var($x) _Declare _Field(.A) Field(.B) _Pipe _Ident(len) }} EOF"},
      {"{{range $i, $e := .}}", "{{ Ident(range) _Var($i) Comma _Var($e) _Declare _Dot }} EOF"},
      {"{{$ = 1}}", "{{ Var($) _Assign _Number(1) }} EOF"},
      {"{{(index . 1).Name}}", "{{ ( Ident(index) _Dot _Number(1) ) Field(.Name) }} EOF"},
      {"{{print \"a\\\"b\" 'x' `r\"aw`}}",
       "{{ Ident(print) _String(\"a\\\"b\") _Char('x') _Raw(`r\"aw`) }} EOF"},
      {"{{`one\ntwo`}}", "{{ Raw(`one\ntwo`) }} EOF"},
      {"{{0x1F 1e-3 +2 .5 1_000}}",
       "{{ Number(0x1F) _Number(1e-3) _Number(+2) _Number(.5) _Number(1_000) }} EOF"},
      {"{{.}}", "{{ Dot }} EOF"},
      {"{{\té}}", "{{ _Ident(é) }} EOF"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(Lexer, UnclosedActionsAndBadTokens) {
  const Case cases[] = {
      // the lexer ends an unclosed action with EOF; the parser names it
      {"{{", "{{ EOF"},
      {"{{- ", "{{- EOF"},
      {"\n{{.Name\n\n", "Text(\n) {{ Field(.Name) _EOF"},
      {"{{ print", "{{ _Ident(print) EOF"},
      {"{{`abc}}", "{{ error@2: unterminated raw quoted string"},
      {"{{\"abc}}", "{{ error@2: unterminated quoted string"},
      {"{{\"a\nb\"}}", "{{ error@2: unterminated quoted string"},
      {"{{\"a\\\"}}", "{{ error@2: unterminated quoted string"},
      {"{{'a}}", "{{ error@2: unterminated character constant"},
      {"{{a:b}}", "{{ Ident(a) error@3: expected :="},
      {"{{@}}", "{{ error@2: bad character U+0040 '@'"},
      {"{{\x01}}", "{{ error@2: bad character U+0001"},
      // a malformed token fails only when it is reached
      {"{{1}}{{2 @}}", "{{ Number(1) }} {{ Number(2) error@9: bad character U+0040 '@'"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokensOf(c.text), c.tokens) << c.text;
}

TEST(Lexer, LookingAheadTakesNothing) {
  Lexer lexer("{{$a, $b := 1}}");
  ASSERT_EQ(lexer.next().type(), Tok::LeftDelim);
  Token a = lexer.peek();
  Token comma = lexer.peekAfter(a);
  Token b = lexer.peekAfter(comma);
  Token declare = lexer.peekAfter(b);
  EXPECT_EQ(lexer.textOf(b), "$b");
  EXPECT_EQ(declare.type(), Tok::Declare);
  EXPECT_EQ(lexer.peek().pos, a.pos);  // still the first
  lexer.takeThrough(declare);
  EXPECT_EQ(lexer.offset(), declare.end);
  EXPECT_EQ(lexer.textOf(lexer.next()), "1");
  EXPECT_EQ(lexer.next().type(), Tok::RightDelim);
  EXPECT_EQ(lexer.next().type(), Tok::Eof);
}

TEST(Lexer, TokensKnowTheirLineAndColumn) {
  const std::string_view text = "a\n{{ .X\n  | len }}\n\tb{{/* c\n*/}}{{`x\ny` -}}\n  z";
  struct Place {
    std::string_view token;
    uint32_t line, column;
  };
  const Place want[] = {{"a\n", 1, 0},    {"{{", 2, 0},   {".X", 2, 3},     {"|", 3, 2},
                        {"len", 3, 4},    {"}}", 3, 8},   {"\n\tb", 3, 10}, {"{{", 5, 4},
                        {"`x\ny`", 5, 6}, {" -}}", 6, 2}, {"z", 7, 2},      {"", 7, 3}};
  Lexer lexer(text);
  for (const Place& p : want) {
    Token k = lexer.next();
    EXPECT_EQ(lexer.textOf(k), p.token);
    tmpl::Position at = lexer.where(k);
    EXPECT_EQ(at.line, p.line) << p.token;
    EXPECT_EQ(at.column, p.column) << p.token;
    uint32_t column = 0;
    EXPECT_EQ(tmpl::lineOf(text, k.pos, &column), at.line) << p.token;
    EXPECT_EQ(column, at.column) << p.token;
  }
  // asking again, or for an earlier token, gives the same answer
  Lexer again(text);
  Token first = again.next();
  Token second = again.next();
  EXPECT_EQ(again.where(second).line, 2u);
  EXPECT_EQ(again.where(first).line, 1u);
  EXPECT_EQ(again.where(second).line, 2u);
}

// Tokens are positions in the text: lexing a page of many actions allocates nothing.
TEST(Lexer, AllocatesNothingPerToken) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text +=
        "<p>{{- range $i, $f := . -}} {{/* note */}}{{printf \"%d\" $f.Elo | html}} "
        "{{`raw` | len}} {{(index . 0).Name}}{{end}}</p>\n";
  Lexer lexer(text);
  size_t tokens = 0;
  allocations = 0;
  counting = true;
  while (lexer.next().type() != Tok::Eof) ++tokens;
  counting = false;
  EXPECT_GT(tokens, 2000u * 30);
  EXPECT_EQ(allocations.load(), 0);
}

}  // namespace
