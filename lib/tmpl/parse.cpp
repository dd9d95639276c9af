// The parser: builds the tree from the lexer's tokens, reading constants and resolving
// variables and named templates as it goes. It keeps open structures ({{if}}, {{range}},
// {{define}}, ...) on an explicit stack, so a deeply nested file costs heap, not native stack;
// only parenthesised pipelines recurse, and their depth is capped.
#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "text/text.h"
#include "tmpl/builtins.h"
#include "tmpl/lex.h"
#include "tmpl/print.h"
#include "tmpl/tree.h"

namespace tmpl {
namespace {

enum class Keyword : uint8_t {
  None,
  If,
  Else,
  End,
  Range,
  Break,
  Continue,
  With,
  Define,
  Template,
  Block
};
// What a word inside an action means: a keyword, a builtin function, one of the constants
// true, false and nil, or nothing the language knows (a function that is not defined).
struct Word {
  enum Kind : uint8_t { Unknown, Key, Func, True, False, Nil } kind = Unknown;
  Keyword keyword = Keyword::None;
  Builtin func = Builtin::And;
};

// Every word of the language.
struct KnownWord {
  std::string_view name;
  Word word;
};
constexpr KnownWord knownWords[] = {
    {"if", {Word::Key, Keyword::If}},
    {"or", {Word::Func, Keyword::None, Builtin::Or}},
    {"eq", {Word::Func, Keyword::None, Builtin::Eq}},
    {"ne", {Word::Func, Keyword::None, Builtin::Ne}},
    {"lt", {Word::Func, Keyword::None, Builtin::Lt}},
    {"le", {Word::Func, Keyword::None, Builtin::Le}},
    {"gt", {Word::Func, Keyword::None, Builtin::Gt}},
    {"ge", {Word::Func, Keyword::None, Builtin::Ge}},
    {"js", {Word::Func, Keyword::None, Builtin::Js}},
    {"end", {Word::Key, Keyword::End}},
    {"and", {Word::Func, Keyword::None, Builtin::And}},
    {"not", {Word::Func, Keyword::None, Builtin::Not}},
    {"len", {Word::Func, Keyword::None, Builtin::Len}},
    {"nil", {Word::Nil}},
    {"else", {Word::Key, Keyword::Else}},
    {"with", {Word::Key, Keyword::With}},
    {"call", {Word::Func, Keyword::None, Builtin::Call}},
    {"html", {Word::Func, Keyword::None, Builtin::Html}},
    {"true", {Word::True}},
    {"range", {Word::Key, Keyword::Range}},
    {"break", {Word::Key, Keyword::Break}},
    {"block", {Word::Key, Keyword::Block}},
    {"index", {Word::Func, Keyword::None, Builtin::Index}},
    {"slice", {Word::Func, Keyword::None, Builtin::Slice}},
    {"false", {Word::False}},
    {"print", {Word::Func, Keyword::None, Builtin::Print}},
    {"define", {Word::Key, Keyword::Define}},
    {"printf", {Word::Func, Keyword::None, Builtin::Printf}},
    {"println", {Word::Func, Keyword::None, Builtin::Println}},
    {"continue", {Word::Key, Keyword::Continue}},
    {"template", {Word::Key, Keyword::Template}},
    {"urlquery", {Word::Func, Keyword::None, Builtin::Urlquery}},
};
constexpr size_t longestWord = 8;
constexpr bool everyBuiltinIsAWord() {
  for (const BuiltinName& b : builtins) {
    bool found = false;
    for (const KnownWord& w : knownWords)
      found |= w.word.kind == Word::Func && w.word.func == b.id && w.name == b.name;
    if (!found) return false;
  }
  for (const KnownWord& w : knownWords)
    if (w.name.size() < 2 || w.name.size() > longestWord) return false;
  return true;
}
static_assert(everyBuiltinIsAWord(), "knownWords holds every builtin, each of 2 to 8 bytes");

// A word's slot in wordSlots: its first two bytes and its length spread the language's words
// over 64 slots with no two in one. A slot keeps its word's length and the word as two
// overlapping pieces of 4 bytes (2 for shorter words), its first and its last, so that a lookup
// is one load of the slot and two comparisons of whole words.
constexpr size_t wordSlot(unsigned char first, unsigned char second, size_t len) {
  return (first + 10 * size_t(second) + 37 * len) & 63;
}
constexpr size_t wordPiece(size_t len) {
  return len >= 4 ? 4 : 2;
}
constexpr uint32_t piece(std::string_view s, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t(static_cast<unsigned char>(s[at + i])) << 8 * i;
  return v;
}
struct WordSlot {
  uint32_t head = 0, tail = 0;  // the word's first and last wordPiece(len) bytes
  uint8_t len = 0;              // 0: no word here
  Word word;
};
struct WordSlots {
  std::array<WordSlot, 64> at{};
  bool clash = false;
};
constexpr WordSlots wordSlots = [] {
  WordSlots slots;
  for (const KnownWord& w : knownWords) {
    std::string_view n = w.name;
    WordSlot& slot = slots.at[wordSlot(static_cast<unsigned char>(n[0]),
                                       static_cast<unsigned char>(n[1]), n.size())];
    slots.clash |= slot.len != 0;
    const size_t k = wordPiece(n.size());
    slot =
        WordSlot{piece(n, 0, k), piece(n, n.size() - k, k), static_cast<uint8_t>(n.size()), w.word};
  }
  return slots;
}();
static_assert(!wordSlots.clash, "every word of the language has a slot of its own");

[[gnu::always_inline]] inline Word wordOf(std::string_view s) {
  const size_t n = s.size();
  if (n < 2 || n > longestWord) return {};
  const WordSlot& w =
      wordSlots.at[wordSlot(static_cast<unsigned char>(s[0]), static_cast<unsigned char>(s[1]), n)];
  if (w.len != n) return {};
  uint32_t head, tail;
  if (n >= 4) {  // little-endian loads, as piece() builds them
    std::memcpy(&head, s.data(), 4);
    std::memcpy(&tail, s.data() + n - 4, 4);
  } else {
    uint16_t h, t;
    std::memcpy(&h, s.data(), 2);
    std::memcpy(&t, s.data() + n - 2, 2);
    head = h, tail = t;
  }
  if (head != w.head || tail != w.tail) return {};
  return w.word;
}
Keyword keywordOf(std::string_view s) {
  return wordOf(s).keyword;
}
bool isKeyword(std::string_view s) {
  return keywordOf(s) != Keyword::None;
}

// Unquotes a double-quoted text, a character constant's inside, or fails.
bool unescape(std::string_view body, char quote, std::string& out) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') {  // the run up to the next escape, copied whole
      size_t stop = std::min(body.find('\\', i), body.size());
      out.append(body.data() + i, stop - i);
      i = stop - 1;  // the loop's step lands on the escape or the end
      continue;
    }
    if (++i >= body.size()) return false;
    char c = body[i];
    auto hex = [&](int digits, uint32_t& value) {
      value = 0;
      for (int d = 0; d < digits; ++d) {
        if (++i >= body.size()) return false;
        int x = text::hexValue(body[i]);
        if (x < 0) return false;
        value = value * 16 + x;
      }
      return true;
    };
    uint32_t cp;
    switch (c) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '"':
      case '\'':
        if (c != quote) return false;
        out.push_back(c);
        break;
      case 'x':
        if (!hex(2, cp)) return false;
        out.push_back(static_cast<char>(cp));
        break;
      case 'u':
      case 'U':
        if (!hex(c == 'u' ? 4 : 8, cp) || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
          return false;
        text::appendUtf8(out, cp);
        break;
      default:
        if (c >= '0' && c <= '7') {
          uint32_t v = c - '0';
          for (int d = 0; d < 2; ++d) {
            if (++i >= body.size() || body[i] < '0' || body[i] > '7') return false;
            v = v * 8 + (body[i] - '0');
          }
          if (v > 255) return false;
          out.push_back(static_cast<char>(v));
          break;
        }
        return false;
    }
  }
  return true;
}

// The code point of a character constant's inside, or -1.
int64_t charValue(std::string_view body) {
  std::string s;
  if (!unescape(body, '\'', s) || s.empty()) return -1;
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // "\xff" and "\377" name a byte, not UTF-8
  if (body.size() == 4 && body[0] == '\\' && (body[1] == 'x' || (body[1] >= '0' && body[1] <= '7')))
    return u(0);
  // one sequence, by its form only: character constants have always taken overlong forms
  uint32_t cp;
  size_t n = text::utf8FormLength(s, 0, &cp);
  if (n == 0 || n != s.size()) return -1;
  return cp;
}

enum class NumResult { Ok, Bad, Range };

// Integers in decimal, hex (0x), octal (0o or a leading 0) and binary (0b), with "_"
// separators; anything with a decimal point or exponent is a float.
NumResult parseNumber(std::string_view raw, Value& out) {
  std::string s;
  for (char c : raw)
    if (c != '_') s.push_back(c);
  if (raw.find("__") != std::string_view::npos || raw.back() == '_') return NumResult::Bad;
  bool neg = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  std::string_view body(s.data() + i, s.size() - i);
  if (body.empty()) return NumResult::Bad;
  int base = 10;
  std::string_view digits = body;
  bool isHex = false;
  if (body.size() > 1 && body[0] == '0') {
    char p = body[1] | 0x20;
    if (p == 'x')
      base = 16, digits = body.substr(2), isHex = true;
    else if (p == 'o')
      base = 8, digits = body.substr(2);
    else if (p == 'b')
      base = 2, digits = body.substr(2);
  }
  bool floaty = isHex ? digits.find_first_of(".pP") != std::string_view::npos
                      : base == 10 && body.find_first_of(".eE") != std::string_view::npos;
  if (floaty) {
    std::string text(s);
    char* end = nullptr;
    if (!isHex) {
      // strtod would take "inf", "nan" and hex; accept only decimal digits here.
      for (char c : body)
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-'))
          return NumResult::Bad;
    }
    errno = 0;
    double d = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return NumResult::Bad;
    if (errno == ERANGE && (d > 1 || d < -1)) return NumResult::Range;
    out.v = d;
    return NumResult::Ok;
  }
  if (base == 10 && body.size() > 1 && body[0] == '0') base = 8, digits = body.substr(1);
  if (digits.empty()) return NumResult::Bad;
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (p != digits.data() + digits.size()) {
    return ec == std::errc::result_out_of_range ? NumResult::Range : NumResult::Bad;
  }
  if (ec == std::errc::result_out_of_range) return NumResult::Range;
  if (neg) {
    if (u > uint64_t(INT64_MAX) + 1) return NumResult::Range;
    out.v = static_cast<int64_t>(0 - u);
  } else {
    if (u > uint64_t(INT64_MAX)) return NumResult::Range;
    out.v = static_cast<int64_t>(u);
  }
  return NumResult::Ok;
}

struct Scope {
  std::string_view name;
  uint32_t slot;
};

// A structure whose {{end}} has not come yet.
struct Open {
  StmtKind kind = StmtKind::If;  // If, With, Range, or Template for {{define}} and {{block}}
  bool isDefine = false;
  bool inElse = false;
  bool chained = false;  // an {{else if}}: its {{end}} also closes the one before
  uint32_t stmt = none;
  uint32_t list = none;  // the list being filled
  // how many variables were in scope before it, and once its pipeline declared its own: its
  // {{else}} part sees those, not the ones its body declared
  size_t varsBefore = 0, varsOfPipeline = 0;
  // {{define}} and {{block}}: the template being built and what it hides of the outer one
  uint32_t named = none;
  size_t savedBase = 0;           // Variables::base outside
  uint32_t savedTemplate = none;  // Variables::owner outside
  uint32_t at = 0;
};

// The named templates of a file as their {{end}}s complete them, by name. A page defines a few,
// if any: a scan finds them until there are more than `scanned`, and a hash from then on, so
// that a file of thousands stays linear.
struct Definitions {
  static constexpr size_t scanned = 16;
  static constexpr size_t notFound = SIZE_MAX;
  explicit Definitions(Arena& a) : list(a) {}
  Seq<Named> list;  // in order of their {{end}}
  // name -> position in `list`, once many; made only then, since even an empty one costs its
  // making and destruction on every parse
  std::unique_ptr<std::unordered_map<std::string, size_t>> index;

  size_t find(std::string_view name) const {
    if (!index) {
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i].name == name) return i;
      return notFound;
    }
    auto at = index->find(std::string(name));
    return at == index->end() ? notFound : at->second;
  }
  void add(const Named& n) {
    list.push_back(n);
    if (index) {
      index->emplace(n.name, list.size() - 1);
    } else if (list.size() > scanned) {
      index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < list.size(); ++i) index->emplace(list[i].name, i);
    }
  }
};

// The variables in scope, innermost last, and the template whose slots new ones take.
struct Variables {
  explicit Variables(Arena& a) : names(a) {}
  Seq<Scope> names;
  size_t base = 0;     // names below it belong to an enclosing template
  uint32_t owner = 0;  // the template being parsed
};

struct Parser {
  // The working stacks take their memory from `scratch`, which lives as long as the parse.
  Parser(Tree& tree, Arena& scratch)
      : t(tree),
        scratchArena(scratch),
        text(tree.text),
        lexer(tree.text),
        open(scratch),
        vars(scratch),
        argScratch(scratch),
        cmdScratch(scratch),
        defined(tree.arena),
        templateCalls(scratch) {}
  Tree& t;
  Arena& scratchArena;
  std::string_view text;

  // The tokens of `text`, and where the current action starts.
  Lexer lexer;
  uint32_t actionStart = 0;

  // Structure: the structures whose {{end}} has not come yet, the variables in scope, and the
  // parenthesised pipelines open now.
  Seq<Open> open;
  Variables vars;
  int exprDepth = 0;

  // A command's operands and a pipeline's commands are built in their place at the end of the
  // tree's arrays, so that each one's parts lie side by side there. A parenthesised pipeline
  // among them would put its own parts in between: before one starts, the enclosing command's
  // operands and its pipeline's commands so far move to shared scratch stacks, go on there, and
  // move back to the tree when they are complete; nested pipelines use the part above.
  Seq<Arg> argScratch;
  Seq<Cmd> cmdScratch;
  static constexpr size_t inTree = SIZE_MAX;
  // Where a command's operands or a pipeline's commands start: in the tree, and on the scratch
  // stack once moved there (inTree until then).
  struct Parts {
    size_t first;
    size_t scratch = inTree;
  };
  template <class T>
  static void moveToScratch(Seq<T>& tree, Seq<T>& scratch, Parts& parts) {
    parts.scratch = scratch.size();
    if (tree.size() == parts.first) return;
    scratch.append(tree.begin() + parts.first, tree.end());
    tree.resize(parts.first);
  }
  template <class T>
  static std::span<const T> partsOf(const Seq<T>& tree, const Seq<T>& scratch, const Parts& parts) {
    return parts.scratch == inTree
               ? std::span<const T>(tree.data() + parts.first, tree.size() - parts.first)
               : std::span<const T>(scratch.data() + parts.scratch, scratch.size() - parts.scratch);
  }
  // Moves the parts back from the scratch stack to the end of the tree's array; gives where they
  // start there.
  template <class T>
  static uint32_t settle(Seq<T>& tree, Seq<T>& scratch, const Parts& parts) {
    if (parts.scratch == inTree) return static_cast<uint32_t>(parts.first);
    const uint32_t at = static_cast<uint32_t>(tree.size());
    tree.append(scratch.begin() + parts.scratch, scratch.end());
    scratch.resize(parts.scratch);
    return at;
  }

  Definitions defined;
  // The {{template}} and {{block}} statements, whose targets run() sets at the end.
  Seq<uint32_t> templateCalls;

  // Failures are built out of line: parenthesised pipelines recurse through the callers, and
  // their frames must stay small.
  [[noreturn, gnu::noinline, gnu::cold]] void fail(uint32_t at, std::string_view a,
                                                   std::string_view b = {},
                                                   std::string_view c = {}) {
    std::string reason(a);
    reason.append(b).append(c);
    throw ParseError{at, std::move(reason)};
  }
  [[noreturn, gnu::noinline, gnu::cold]] void failQuoted(uint32_t at, std::string_view a,
                                                         std::string_view text,
                                                         std::string_view c = {}) {
    fail(at, a, quoted(text), c);
  }

  // ---- tokens
  const Token& peek() { return lexer.peek(); }
  Token next() { return lexer.next(); }
  std::string_view textOf(const Token& k) { return lexer.textOf(k); }

  std::string describe(const Token& k) {
    switch (k.type()) {
      case Tok::Eof:
        return "EOF";
      case Tok::RightDelim:
        return "\"}}\"";
      default:
        break;
    }
    std::string_view s = textOf(k);
    if (k.type() == Tok::Ident && isKeyword(s)) {
      std::string keyword(1, '<');
      keyword.append(s).push_back('>');
      return keyword;
    }
    return quoted(s);
  }
  [[noreturn, gnu::noinline, gnu::cold]] void unexpected(const Token& k, std::string_view context) {
    if (k.type() == Tok::Eof) fail(actionStart, "unclosed action");
    if (k.type() == Tok::RightParen) fail(k.pos, "unexpected right paren");
    fail(k.pos, "unexpected ", describe(k), std::string(" in ").append(context));
  }
  void expectEnd(std::string_view context) {
    Token k = next();
    if (k.type() != Tok::RightDelim) unexpected(k, context);
  }

  // ---- variables
  uint32_t declare(std::string_view name) {
    uint32_t slot = t.templates[vars.owner].slots++;
    vars.names.push_back({name, slot});
    return slot;
  }
  uint32_t lookup(const Token& k) {
    std::string_view name = textOf(k);
    for (size_t i = vars.names.size(); i-- > vars.base;)
      if (vars.names[i].name == name) return vars.names[i].slot;
    failQuoted(k.pos, "undefined variable ", name);
  }

  // ---- expressions
  void chain(Arg& a) {
    while (true) {
      Token k = peek();
      if (k.type() != Tok::Field || k.space()) break;
      next();
      if (a.fieldCount == 0) a.fields = static_cast<uint32_t>(t.fields.size());
      t.fields.push_back(textOf(k).substr(1));
      ++a.fieldCount;
      a.len = k.end - a.pos;
    }
  }

  // Parses a constant token into the tree's constants; out of line to keep operand() small.
  [[gnu::noinline]] uint32_t constant(const Token& k) {
    std::string_view s = textOf(k);
    Value v;
    if (k.type() == Tok::RawString) {
      v.v = std::string(s.substr(1, s.size() - 2));
    } else if (k.type() == Tok::String) {
      std::string u;
      if (!unescape(s.substr(1, s.size() - 2), '"', u)) fail(k.pos, "invalid quoted text: ", s);
      v.v = std::move(u);
    } else if (k.type() == Tok::Char) {
      int64_t c = charValue(s.substr(1, s.size() - 2));
      if (c < 0) fail(k.pos, "invalid character constant: ", s);
      v.v = c;
    } else {
      NumResult r = parseNumber(s, v);
      if (r == NumResult::Bad) failQuoted(k.pos, "bad number syntax: ", s);
      if (r == NumResult::Range) failQuoted(k.pos, "number out of range: ", s);
    }
    t.consts.push_back(std::move(v));
    return static_cast<uint32_t>(t.consts.size() - 1);
  }

  // A word as an operand: -1 when it is a keyword (no operand), 1 for a function, which takes
  // no field chain, 0 for true, false and nil.
  int identifier(Arg& a, const Token& k) {
    std::string_view s = textOf(k);
    const Word w = k.pos == firstWordAt ? firstWord : wordOf(s);
    switch (w.kind) {
      case Word::True:
      case Word::False: {
        next();
        a.kind = ArgKind::Const;
        a.index = static_cast<uint32_t>(t.consts.size());
        Value b;
        b.v = w.kind == Word::True;
        t.consts.push_back(std::move(b));
        return 0;
      }
      case Word::Nil:
        next();
        a.kind = ArgKind::Nil;
        return 0;
      case Word::Key:
        return -1;
      case Word::Func:
        next();
        a.kind = ArgKind::Func;
        a.func = w.func;
        return 1;
      case Word::Unknown:
        break;
    }
    failQuoted(k.pos, "function ", s, " not defined");
  }

  // One operand, or false when the next token cannot start one.
  bool operand(Arg& a) {
    Token k = peek();
    a.pos = k.pos;
    a.len = k.end - k.pos;
    switch (k.type()) {
      case Tok::Dot:
        next();
        a.kind = ArgKind::Dot;
        break;
      case Tok::Field:
        a.kind = ArgKind::Field;
        a.len = 0;
        {
          // the first field is part of the chain
          next();
          a.fields = static_cast<uint32_t>(t.fields.size());
          t.fields.push_back(textOf(k).substr(1));
          a.fieldCount = 1;
          a.len = k.end - k.pos;
        }
        break;
      case Tok::Variable:
        next();
        a.kind = ArgKind::Var;
        a.index = lookup(k);
        break;
      case Tok::LeftParen: {
        next();
        if (++exprDepth > maxExpressionDepth)
          fail(k.pos, "exceeded maximum expression depth (", std::to_string(maxExpressionDepth),
               ")");
        uint32_t p = pipeline("parenthesized pipeline", Tok::RightParen, false);
        --exprDepth;
        a.kind = ArgKind::Paren;
        a.index = p;
        a.len = lexer.offset() - k.pos;
        break;
      }
      case Tok::String:
      case Tok::RawString:
      case Tok::Char:
      case Tok::Number:
        next();
        a.kind = ArgKind::Const;
        a.index = constant(k);
        break;
      case Tok::Ident:
        switch (identifier(a, k)) {
          case -1:
            return false;
          case 1:
            return true;
          default:
            break;
        }
        break;
      default:
        return false;
    }
    Token f = peek();
    if (f.type() == Tok::Field && !f.space()) {
      if (a.kind == ArgKind::Const || a.kind == ArgKind::Nil || a.kind == ArgKind::Dot)
        failQuoted(f.pos, "unexpected . after term ", text.substr(a.pos, a.len));
      chain(a);
    }
    return true;
  }

  [[gnu::always_inline]] void command(Tok end, Parts& pipe) {
    Parts args{t.args.size()};
    while (true) {
      if (args.scratch == inTree && peek().type() == Tok::LeftParen) {
        moveToScratch(t.args, argScratch, args);
        if (pipe.scratch == inTree) moveToScratch(t.cmds, cmdScratch, pipe);
      }
      Arg a{ArgKind::Dot};
      bool got = operand(a);
      if (got) (args.scratch == inTree ? t.args : argScratch).push_back(a);
      if (commandEnds(end, got)) break;
    }
    finishCommand(args, pipe);
  }
  // Whether the command ends at the next token; fails on one that cannot follow an operand.
  bool commandEnds(Tok end, bool afterOperand) {
    Token k = peek();
    if (k.type() == Tok::Pipe || k.type() == end || k.type() == Tok::RightDelim ||
        k.type() == Tok::RightParen)
      return true;
    if (!afterOperand || !k.space()) unexpected(k, "operand");
    return false;
  }

  [[gnu::always_inline]] void finishCommand(const Parts& args, Parts& pipe) {
    std::span<const Arg> mine = partsOf(t.args, argScratch, args);
    if (mine.empty()) fail(peek().pos, "empty command");
    Cmd c;
    c.pos = mine.front().pos;
    c.len = mine.back().pos + mine.back().len - c.pos;
    c.argCount = static_cast<uint32_t>(mine.size());
    c.args = settle(t.args, argScratch, args);
    (pipe.scratch == inTree ? t.cmds : cmdScratch).push_back(c);
  }

  // A pipeline up to `end` (consumed). `declares` allows "$x :=", "$x =", and for range
  // "$i, $e :=". Variables are declared after the pipeline, so "$x := $x" sees the outer one.
  // Parenthesised pipelines recurse through here, with the commands and operands inlined: a level
  // costs a few hundred bytes of stack, and the depth stops at maxExpressionDepth.
  uint32_t pipeline(std::string_view context, Tok end, bool declares, bool isRange = false) {
    if (end == Tok::RightDelim) {
      const uint32_t quick = plainPipeline(declares, isRange);
      if (quick != none) return quick;
    }
    Pipe p;
    Token names[2] = {};
    uint8_t count = declares ? declaration(p, names, context, isRange) : 0;
    Parts cmds{t.cmds.size()};
    while (!pipelineEnds(context, end, partsOf(t.cmds, cmdScratch, cmds).empty()))
      command(end, cmds);
    return finishPipe(p, cmds, names, count);
  }

  // ---- the plain pipeline, read straight from the text
  // Most actions hold a pipeline of a few plain operands: dot, fields, variables, builtin
  // names, texts without escapes, small decimal integers and parenthesised pipelines of the
  // same, "|" between commands, perhaps declaring one or two variables. plainPipeline() reads
  // such a pipeline through its "}}" from the bytes, without tokens, and builds in the tree what
  // pipeline() would build. Anything else, and anything that would fail, it leaves to pipeline()
  // with the tree and the lexer as they were (it gives none), so that every failure is found and
  // told by the one general path.
  [[gnu::noinline]] uint32_t plainPipeline(bool declares, bool isRange) {
    const char* const s = text.data();
    const uint32_t n = static_cast<uint32_t>(text.size());
    uint32_t p = lexer.peeked ? lexer.ahead.pos : lexer.cursor;
    while (p < n && isSpace(s[p])) ++p;
    Pipe pipe;
    pipe.pos = p;
    uint32_t names[2][2];  // the declared variables' [pos, end)
    uint8_t count = 0;
    if (declares && p < n && s[p] == '$') {
      // "$a :=" or, for range, "$a, $b :="
      uint32_t q = wordEnd(s, p + 1);
      uint32_t r = skipSpace(s, q);
      if (r < n && (s[r] == ':' || s[r] == '=' || s[r] == ',')) {
        names[0][0] = p, names[0][1] = q;
        count = 1;
        if (s[r] == ',') {
          if (!isRange) return none;
          r = skipSpace(s, r + 1);
          if (r >= n || s[r] != '$') return none;
          names[1][0] = r;
          names[1][1] = wordEnd(s, r + 1);
          r = skipSpace(s, names[1][1]);
          count = 2;
        }
        if (r + 1 >= n || s[r] != ':' || s[r + 1] != '=') return none;
        pipe.decl = Decl::Declare;
        p = skipSpace(s, r + 2);
      }
    }
    const size_t argsMark = t.args.size(), cmdsMark = t.cmds.size(), fieldsMark = t.fields.size(),
                 constsMark = t.consts.size(), pipesMark = t.pipes.size();
    uint32_t rightDelim = 0;  // where "}}" or " -}}" starts
    bool trim = false;
    if (plainCommands(p, pipe, 0, rightDelim, trim) == notPlain) {
      t.args.resize(argsMark);
      t.cmds.resize(cmdsMark);
      t.fields.resize(fieldsMark);
      t.consts.resize(constsMark);
      t.pipes.resize(pipesMark);
      return none;
    }
    for (uint8_t i = 0; i < count; ++i)
      pipe.vars[i] = declare(std::string_view(s + names[i][0], names[i][1] - names[i][0]));
    pipe.varCount = count;
    t.pipes.push_back(pipe);
    // the lexer goes on after the "}}", as if it had yielded it
    const uint32_t after = rightDelim + (trim ? 4 : 2);
    lexer.peeked = false;
    lexer.cursor = lexer.taken = after;
    lexer.inAction = false;
    lexer.trimNext = trim;
    return static_cast<uint32_t>(t.pipes.size() - 1);
  }
  // Where the word or the white space from `q` of the text at `s` ends: at the NUL after the
  // text at the latest (Tree::text), so that the loops need no bound. The text is passed in a
  // register: read through the parser, it would be loaded again after every store.
  static uint32_t wordEnd(const char* s, uint32_t q) {
    while (isAlnum(s[q])) ++q;
    return q;
  }
  static uint32_t skipSpace(const char* s, uint32_t q) {
    while (isSpace(s[q])) ++q;
    return q;
  }
  // Parenthesised pipelines nest this deep at most here; deeper ones are pipeline()'s, whose
  // frames are smaller.
  static constexpr int plainDepth = 4;
  static constexpr size_t plainParts = 8;  // operands of a command, commands of a pipeline
  static constexpr uint32_t notPlain = UINT32_MAX;
  // The commands of a plain pipeline from `p` (past its declaration) through "}}" at level 0,
  // through ")" deeper; fills in `pipe` but its variables, and gives where it ends. notPlain
  // when the pipeline is not plain: what it added to the tree is then the caller's to take back.
  uint32_t plainCommands(uint32_t p, Pipe& pipe, int level, uint32_t& rightDelim, bool& trim) {
    const char* const s = text.data();
    const uint32_t n = static_cast<uint32_t>(text.size());
    // a command's operands and the pipeline's commands wait here, so that a parenthesised
    // pipeline among them puts its own parts in the tree first, each one's side by side
    // (left unset: only what is filled in is read)
    alignas(Arg) std::byte argBytes[plainParts * sizeof(Arg)];
    alignas(Cmd) std::byte cmdBytes[plainParts * sizeof(Cmd)];
    Arg* const args = reinterpret_cast<Arg*>(argBytes);
    Cmd* const cmds = reinterpret_cast<Cmd*>(cmdBytes);
    size_t cmdCount = 0;
    while (true) {  // a command
      size_t argCount = 0;
      bool ends = false;
      while (true) {  // an operand at p
        if (p >= n || argCount == plainParts) return notPlain;
        Arg& a = *new (&args[argCount]) Arg{ArgKind::Dot};
        const uint32_t at = p;
        a.pos = at;
        const char c = s[p];
        uint32_t q;
        bool chains = false;
        if (c == '.') {
          if (p + 1 < n && isAlnum(s[p + 1])) {
            if (s[p + 1] >= '0' && s[p + 1] <= '9') return notPlain;
            a.kind = ArgKind::Field;
            q = p;
            chains = true;
          } else {
            a.kind = ArgKind::Dot;
            q = p + 1;
          }
        } else if (c == '$') {
          q = wordEnd(s, p + 1);
          const std::string_view name(s + p, q - p);
          size_t i = vars.names.size();
          while (i-- > vars.base && vars.names[i].name != name) {
          }
          if (i + 1 <= vars.base) return notPlain;  // undefined: pipeline() says so
          a.kind = ArgKind::Var;
          a.index = vars.names[i].slot;
          chains = true;
        } else if (c == '"') {
          q = p + 1;
          while (q < n && s[q] != '"' && s[q] != '\\' && s[q] != '\n') ++q;
          if (q >= n || s[q] != '"') return notPlain;
          ++q;
          a.kind = ArgKind::Const;
          a.index = static_cast<uint32_t>(t.consts.size());
          t.consts.push_back(Value{std::string(s + p + 1, q - p - 2)});
        } else if (c >= '0' && c <= '9') {
          q = p;
          uint64_t v = 0;  // wraps past 18 digits, which are not taken here
          while (s[q] >= '0' && s[q] <= '9') v = v * 10 + uint64_t(s[q++] - '0');
          // octal, hex, floats, separators and long numbers are pipeline()'s
          if (q - p > 18 || (c == '0' && q - p > 1) || (q < n && (isAlnum(s[q]) || s[q] == '.')))
            return notPlain;
          a.kind = ArgKind::Const;
          a.index = static_cast<uint32_t>(t.consts.size());
          t.consts.push_back(Value{int64_t(v)});
        } else if (c == '(') {
          if (level + 1 >= plainDepth || exprDepth + level + 1 > maxExpressionDepth)
            return notPlain;
          Pipe inner;
          q = plainCommands(skipSpace(s, p + 1), inner, level + 1, rightDelim, trim);
          if (q == notPlain) return notPlain;
          t.pipes.push_back(inner);  // q is past ")"
          a.kind = ArgKind::Paren;
          a.index = static_cast<uint32_t>(t.pipes.size() - 1);
          chains = true;
        } else if (isAlnum(c)) {
          q = wordEnd(s, p);
          const Word w = wordOf(std::string_view(s + p, q - p));
          if (w.kind != Word::Func) return notPlain;
          a.kind = ArgKind::Func;
          a.func = w.func;
        } else {
          return notPlain;
        }
        if (chains) {  // fields right after it: "." and a word that starts with no digit
          a.fields = static_cast<uint32_t>(t.fields.size());
          while (q + 1 < n && s[q] == '.' && isAlnum(s[q + 1]) &&
                 !(s[q + 1] >= '0' && s[q + 1] <= '9')) {
            const uint32_t e = wordEnd(s, q + 1);
            t.fields.push_back(std::string_view(s + q + 1, e - q - 1));
            ++a.fieldCount;
            q = e;
          }
          if (a.kind == ArgKind::Field && a.fieldCount == 0) return notPlain;
        }
        a.len = q - at;
        // a later command must be one that runs: pipeline() tells of one that cannot
        if (argCount == 0 && cmdCount > 0 && (a.kind == ArgKind::Dot || a.kind == ArgKind::Const))
          return notPlain;
        ++argCount;
        // what follows the operand: white space, "|", and "}}" or " -}}", or ")" deeper
        p = skipSpace(s, q);
        if (level > 0) {
          if (p < n && s[p] == ')') {
            ++p;
            ends = true;
            break;
          }
        } else if (p + 1 < n && s[p] == '}' && s[p + 1] == '}') {
          rightDelim = p;
          ends = true;
          break;
        } else if (p > q && p + 2 < n && s[p] == '-' && s[p + 1] == '}' && s[p + 2] == '}') {
          rightDelim = p - 1;
          trim = true;
          ends = true;
          break;
        }
        if (p < n && s[p] == '|') break;
        if (p == q) return notPlain;  // another operand needs white space before it
      }
      if (cmdCount == plainParts) return notPlain;
      Cmd& cmd = *new (&cmds[cmdCount++]) Cmd;
      cmd.pos = args[0].pos;
      cmd.len = args[argCount - 1].pos + args[argCount - 1].len - cmd.pos;
      cmd.args = static_cast<uint32_t>(t.args.size());
      cmd.argCount = static_cast<uint32_t>(argCount);
      for (size_t i = 0; i < argCount; ++i) t.args.push_back(args[i]);  // a few: no memmove
      if (ends) break;
      p = skipSpace(s, p + 1);  // past "|"
    }
    pipe.cmds = static_cast<uint32_t>(t.cmds.size());
    pipe.cmdCount = static_cast<uint32_t>(cmdCount);
    for (size_t i = 0; i < cmdCount; ++i) t.cmds.push_back(cmds[i]);
    if (pipe.decl == Decl::None) pipe.pos = cmds[0].pos;
    pipe.len = cmds[cmdCount - 1].pos + cmds[cmdCount - 1].len - pipe.pos;
    return p;
  }

  uint8_t declaration(Pipe& p, Token* names, std::string_view context, bool isRange) {
    Token first = peek();
    p.pos = first.pos;
    if (first.type() != Tok::Variable) return 0;
    // A field or "}}" right after the variable: no declaration, and a token that lexes without
    // fail, so looking it over first would change nothing.
    const uint32_t after = first.end;
    if (after < text.size() &&
        (text[after] == '.' ||
         (text[after] == '}' && after + 1 < text.size() && text[after + 1] == '}')))
      return 0;
    Token k2 = lexer.peekAfter(first);
    if (k2.type() == Tok::Declare || k2.type() == Tok::Assign) {
      names[0] = first;
      p.decl = k2.type() == Tok::Declare ? Decl::Declare : Decl::Assign;
      lexer.takeThrough(k2);
      return 1;
    }
    if (k2.type() != Tok::Comma) return 0;
    if (!isRange) fail(k2.pos, "too many declarations in ", context);
    Token k3 = lexer.peekAfter(k2);
    Token k4 = k3.type() == Tok::Variable ? lexer.peekAfter(k3) : k3;
    if (k3.type() != Tok::Variable || (k4.type() != Tok::Declare && k4.type() != Tok::Assign))
      fail(k2.pos, "range can only initialize variables");
    names[0] = first;
    names[1] = k3;
    p.decl = k4.type() == Tok::Declare ? Decl::Declare : Decl::Assign;
    lexer.takeThrough(k4);
    return 2;
  }

  // Consumes the end of the pipeline and says so, or the "|" before its next command.
  [[gnu::always_inline]] bool pipelineEnds(std::string_view context, Tok end, bool first) {
    Token k = peek();
    if (k.type() == end) {
      if (first) fail(k.pos, "missing value for ", context);
      next();
      return true;
    }
    if (k.type() == Tok::Eof) fail(actionStart, "unclosed action");
    if (end == Tok::RightParen && k.type() == Tok::RightDelim) fail(k.pos, "unclosed left paren");
    if (end == Tok::RightDelim && k.type() == Tok::RightParen)
      fail(k.pos, "unexpected right paren");
    if (!first) {
      if (k.type() != Tok::Pipe) unexpected(k, context);
      next();
      if (peek().type() == end) fail(k.pos, "missing command after |");
    }
    return false;
  }

  [[gnu::always_inline]] uint32_t finishPipe(Pipe& p, const Parts& parts, const Token* names,
                                             uint8_t count) {
    std::span<const Cmd> cmds = partsOf(t.cmds, cmdScratch, parts);
    if (p.decl == Decl::None) p.pos = cmds[0].pos;
    for (size_t i = 1; i < cmds.size(); ++i) {
      const Arg& a = t.args[cmds[i].args];
      if (a.kind == ArgKind::Dot || a.kind == ArgKind::Const || a.kind == ArgKind::Nil)
        fail(a.pos, "non executable command in pipeline stage ", std::to_string(i + 1));
    }
    for (const Cmd& cmd : cmds) {
      if (cmd.argCount == 1 && t.args[cmd.args].kind == ArgKind::Nil)
        fail(cmd.pos, "nil is not a command");
    }
    p.cmdCount = static_cast<uint32_t>(cmds.size());
    p.len = cmds.back().pos + cmds.back().len - p.pos;
    p.cmds = settle(t.cmds, cmdScratch, parts);
    for (uint8_t i = 0; i < count; ++i) {
      p.vars[i] = p.decl == Decl::Declare ? declare(textOf(names[i])) : lookup(names[i]);
      if (p.decl == Decl::Assign && p.vars[i] == 0) t.templates[vars.owner].assignsDollar = true;
    }
    p.varCount = count;
    t.pipes.push_back(p);
    return static_cast<uint32_t>(t.pipes.size() - 1);
  }

  // ---- structure
  // A copy of `s` that lives as long as the tree.
  std::string_view keep(std::string_view s) {
    if (s.empty()) return {};
    char* copy = static_cast<char*>(t.arena.take(s.size(), 1));
    std::memcpy(copy, s.data(), s.size());
    return {copy, s.size()};
  }
  uint32_t newList() {
    t.lists.emplace_back();
    return static_cast<uint32_t>(t.lists.size() - 1);
  }
  uint32_t currentList() { return open.empty() ? t.templates[0].body : open.back().list; }
  // Appends a statement to the current list, built in its place in the tree.
  uint32_t addStmt(StmtKind kind, uint32_t pos, uint32_t len, uint32_t at = 0, uint32_t pipe = none,
                   uint32_t body = none) {
    const uint32_t id = static_cast<uint32_t>(t.stmts.size());
    Stmt& s = t.stmts.emplace_back();
    s.kind = kind;
    s.pos = pos;
    s.len = len;
    s.at = at;
    s.pipe = pipe;
    s.body = body;
    StmtList& list = t.lists[currentList()];
    (list.last == none ? list.first : t.stmts[list.last].next) = id;
    list.last = id;
    return id;
  }
  bool inRange() {
    for (size_t i = open.size(); i-- > 0;) {
      if (open[i].kind == StmtKind::Template) return false;
      if (open[i].kind == StmtKind::Range && !open[i].inElse) return true;
    }
    return false;
  }
  std::string templateName(std::string_view context) {
    Token k = next();
    std::string_view s = textOf(k);
    if (k.type() == Tok::String) {
      std::string u;
      if (!unescape(s.substr(1, s.size() - 2), '"', u)) fail(k.pos, "invalid quoted text: ", s);
      return u;
    }
    if (k.type() == Tok::RawString) return std::string(s.substr(1, s.size() - 2));
    unexpected(k, std::string(context).append(" clause"));
  }
  // Opens the body of a {{define}} or {{block}} as a template of its own.
  void openNamed(std::string name, uint32_t stmt, bool isDefine, uint32_t at) {
    Open o;
    o.kind = StmtKind::Template;
    o.isDefine = isDefine;
    o.stmt = stmt;
    o.at = at;
    o.savedBase = vars.base;
    o.savedTemplate = vars.owner;
    o.varsBefore = vars.names.size();
    t.templates.push_back(Named{std::move(name), newList(), 1});
    o.named = static_cast<uint32_t>(t.templates.size() - 1);
    o.list = t.templates.back().body;
    vars.owner = o.named;
    vars.base = vars.names.size();
    vars.names.push_back({"$", 0});
    open.push_back(o);
  }

  // Handles one action from after "{{" (and a trim marker) through "}}".
  // The word that starts the action being parsed, looked up once for the keyword and again
  // as an operand: at byte firstWordAt of the text (none when it starts with no word).
  Word firstWord;
  uint32_t firstWordAt = none;

  // {{if}}, {{with}} or {{range}} of the action at `start`, its keyword at `at` taken: the
  // pipeline, then the structure opened.
  void openControl(StmtKind kind, std::string_view ctx, bool chained, uint32_t start, uint32_t at) {
    Open o;
    o.kind = kind;
    o.chained = chained;
    o.varsBefore = vars.names.size();
    const uint32_t pipe = pipeline(ctx, Tok::RightDelim, true, kind == StmtKind::Range);
    const uint32_t body = newList();
    o.varsOfPipeline = vars.names.size();
    o.list = body;
    o.stmt = addStmt(kind, start, lexer.offset() - start, at, pipe, body);
    open.push_back(o);
  }
  // {{template}} or {{block}} of the action at `start`, taken through its name `name` (at
  // `nameAt`; the keyword at `at`): its pipeline, if any, and the call.
  void namedCall(bool isBlock, std::string name, uint32_t start, uint32_t at, uint32_t nameAt) {
    const std::string_view callee = keep(name);
    uint32_t pipe = none;
    if (isBlock) {
      pipe = pipeline("block", Tok::RightDelim, false);
    } else if (peek().type() != Tok::RightDelim) {
      pipe = pipeline("template clause", Tok::RightDelim, false);
    } else {
      expectEnd("template clause");
    }
    const uint32_t id = addStmt(StmtKind::Template, start, lexer.offset() - start, nameAt, pipe);
    t.stmts[id].callee = callee;
    templateCalls.push_back(id);
    if (isBlock) openNamed(std::move(name), id, false, at);
  }
  // {{end}}, taken through its "}}" with a structure open: closes it, and the {{if}} an
  // {{else if}} chained to.
  void closeOpen() {
    while (true) {
      Open o = open.back();
      open.pop_back();
      if (o.kind == StmtKind::Template) {
        vars.names.resize(o.varsBefore);
        vars.base = o.savedBase;
        vars.owner = o.savedTemplate;
        finishNamed(o);
      } else {
        vars.names.resize(o.varsBefore);
      }
      if (!o.chained) break;
    }
  }

  // The actions most of a page holds, read straight from the text at the lexer's place after
  // "{{": {{end}} with a structure open, and {{if}}, {{with}}, {{range}} or a command whose
  // pipeline starts plainly (plainPipeline() reads it, or leaves it to pipeline()). False, with
  // nothing taken, for any other action, which action() reads from tokens.
  bool plainAction(uint32_t start) {
    const char* const s = text.data();
    const uint32_t n = static_cast<uint32_t>(text.size());
    const uint32_t p = skipSpace(s, lexer.cursor);
    if (p >= n) return false;
    const char c = s[p];
    Word w;
    uint32_t q = p;
    if (isAlnum(c) && !(c >= '0' && c <= '9')) {
      q = wordEnd(s, p);
      w = wordOf(std::string_view(s + p, q - p));
      if (w.kind != Word::Func && w.kind != Word::Key) return false;
    } else if (!(c == '$' || c == '.' || c == '(' || c == '"' || (c >= '0' && c <= '9'))) {
      return false;
    }
    firstWordAt = none;
    if (w.kind != Word::Key) {  // a command, the lexer still before its first token
      const uint32_t pipe = pipeline("command", Tok::RightDelim, true);
      addStmt(StmtKind::Action, start, lexer.offset() - start, p, pipe);
      return true;
    }
    const std::string_view word(s + p, q - p);
    switch (w.keyword) {
      case Keyword::If:
      case Keyword::With:
      case Keyword::Range:
        lexer.peeked = false;  // the keyword taken
        lexer.cursor = lexer.taken = q;
        openControl(w.keyword == Keyword::If     ? StmtKind::If
                    : w.keyword == Keyword::With ? StmtKind::With
                                                 : StmtKind::Range,
                    word, false, start, p);
        return true;
      case Keyword::Template:
      case Keyword::Block: {
        // a name in double quotes without escapes: the keyword and the name taken here
        const uint32_t r = skipSpace(s, q);
        if (r >= n || s[r] != '"') return false;
        uint32_t e = r + 1;
        while (e < n && s[e] != '"' && s[e] != '\\' && s[e] != '\n') ++e;
        if (e >= n || s[e] != '"') return false;
        lexer.peeked = false;
        lexer.cursor = lexer.taken = e + 1;
        namedCall(w.keyword == Keyword::Block, std::string(s + r + 1, e - r - 1), start, p, r);
        return true;
      }
      case Keyword::End: {
        if (open.empty()) return false;
        uint32_t after;
        bool trim = false;
        const uint32_t r = skipSpace(s, q);
        if (r > q && r + 2 < n && s[r] == '-' && s[r + 1] == '}' && s[r + 2] == '}')
          after = r + 3, trim = true;
        else if (r + 1 < n && s[r] == '}' && s[r + 1] == '}')
          after = r + 2;
        else
          return false;
        lexer.peeked = false;  // through its "}}"
        lexer.cursor = lexer.taken = after;
        lexer.inAction = false;
        lexer.trimNext = trim;
        closeOpen();
        return true;
      }
      default:
        return false;
    }
  }

  void action(uint32_t start) {
    actionStart = start;
    if (plainAction(start)) return;
    Token k = peek();
    if (k.type() == Tok::Eof) fail(start, "unclosed action");
    std::string_view word = k.type() == Tok::Ident ? textOf(k) : std::string_view();
    firstWord = wordOf(word);
    firstWordAt = k.type() == Tok::Ident ? k.pos : none;
    const Keyword keyword = firstWord.keyword;
    if (keyword == Keyword::If || keyword == Keyword::With || keyword == Keyword::Range) {
      next();
      openControl(keyword == Keyword::If     ? StmtKind::If
                  : keyword == Keyword::With ? StmtKind::With
                                             : StmtKind::Range,
                  word, false, start, k.pos);
    } else if (keyword == Keyword::Else) {
      next();
      if (open.empty() || open.back().kind == StmtKind::Template || open.back().inElse)
        fail(k.pos, "unexpected {{else}}");
      Open& o = open.back();
      o.inElse = true;
      vars.names.resize(o.varsOfPipeline);
      uint32_t list = newList();
      t.stmts[o.stmt].elseBody = list;
      o.list = list;
      Token n = peek();
      if (n.type() == Tok::Ident && textOf(n) == "if") {
        if (o.kind != StmtKind::If) fail(n.pos, "{{else if}} outside {{if}}");
        next();
        openControl(StmtKind::If, "if", true, start, n.pos);
      } else {
        expectEnd("else");
      }
    } else if (keyword == Keyword::End) {
      next();
      expectEnd("end");
      if (open.empty()) fail(k.pos, "unexpected {{end}}");
      closeOpen();
    } else if (keyword == Keyword::Break || keyword == Keyword::Continue) {
      next();
      if (!inRange()) fail(k.pos, "{{", word, "}} outside {{range}}");
      expectEnd(word);
      addStmt(keyword == Keyword::Break ? StmtKind::Break : StmtKind::Continue, start,
              lexer.offset() - start, k.pos);
    } else if (keyword == Keyword::Define) {
      next();
      if (!open.empty()) fail(k.pos, "{{define}} is allowed only at the top level");
      std::string name = templateName("define");
      expectEnd("define");
      openNamed(std::move(name), none, true, k.pos);
    } else if (keyword == Keyword::Template || keyword == Keyword::Block) {
      next();
      Token nameTok = peek();
      std::string name = templateName(word);
      namedCall(keyword == Keyword::Block, std::move(name), start, k.pos, nameTok.pos);
    } else {
      if (k.type() == Tok::RightDelim) fail(k.pos, "missing value for command");
      const uint32_t pipe = pipeline("command", Tok::RightDelim, true);
      addStmt(StmtKind::Action, start, lexer.offset() - start, k.pos, pipe);
    }
  }

  static bool emptyList(const Tree& t, uint32_t list) {
    for (uint32_t id = t.lists[list].first; id != none; id = t.stmts[id].next) {
      const Stmt& s = t.stmts[id];
      if (s.kind != StmtKind::Text) return false;
      for (char c : t.text.substr(s.pos, s.len))
        if (!isSpace(c)) return false;
    }
    return true;
  }

  // A later definition replaces an empty earlier one, an empty one leaves the earlier one in
  // place, and two with content clash.
  void finishNamed(const Open& o) {
    Named& mine = t.templates[o.named];
    size_t at = defined.find(mine.name);
    if (at == Definitions::notFound) {
      defined.add(mine);
      return;
    }
    Named& d = defined.list[at];
    if (emptyList(t, mine.body)) return;
    if (!emptyList(t, d.body)) failQuoted(o.at, "multiple definition of template ", mine.name);
    d = mine;
  }

  void run() {
    const uint32_t n = static_cast<uint32_t>(text.size());
    // Sized for a page of a few actions per KiB, without a pass of its own over the text;
    // busier files grow the vectors, which in the arena costs a copy, not an allocation.
    size_t actions = std::min<size_t>(text.size() / 128 + 8, 4096);
    reserveTogether(t.arena, std::pair{&t.stmts, 2 * actions + 1}, std::pair{&t.pipes, actions},
                    std::pair{&t.cmds, actions + 8}, std::pair{&t.args, 2 * actions + 8},
                    std::pair{&t.fields, actions}, std::pair{&t.consts, actions / 2 + 1},
                    std::pair{&t.lists, actions / 2 + 2}, std::pair{&t.templates, size_t(8)},
                    std::pair{&defined.list, size_t(4)});
    t.templates.push_back(Named{t.name, newList(), 1});
    // the working stacks of a page's usual nesting, so that they seldom grow
    reserveTogether(scratchArena, std::pair{&open, size_t(16)}, std::pair{&vars.names, size_t(16)},
                    std::pair{&argScratch, size_t(16)}, std::pair{&cmdScratch, size_t(8)});
    vars.names.push_back({"$", 0});
    // Text and actions until the end; the lexer has trimmed the text and passed over comments.
    // Between actions the text is scanned here, not through peek() and next(): a text run and the
    // "{{" after it come from one call, with no token stored between.
    while (true) {
      if (lexer.peeked || lexer.inAction || lexer.delimPending) {  // not so after any action
        Token k = next();
        if (k.type() == Tok::Eof) break;
        if (k.type() == Tok::Text)
          addStmt(StmtKind::Text, k.pos, k.end - k.pos);
        else  // LeftDelim
          action(k.pos);
        continue;
      }
      const Token k = lexer.lexText();
      lexer.taken = k.end;
      if (k.type() == Tok::Eof) break;
      if (k.type() == Tok::LeftDelim) {
        action(k.pos);
        continue;
      }
      addStmt(StmtKind::Text, k.pos, k.end - k.pos);
      if (!lexer.delimPending) continue;  // a comment or the end came after it
      lexer.delimPending = false;         // the "{{" after it, taken
      lexer.inAction = true;
      lexer.taken = lexer.cursor;
      action(lexer.delimAt);
    }
    if (!open.empty()) fail(n, "unexpected EOF");
    // the file's own body comes last, under the same rules as {{define}}
    Open main;
    main.kind = StmtKind::Template;
    main.named = 0;
    main.at = n;
    finishNamed(main);
    for (uint32_t id : templateCalls) {
      Stmt& s = t.stmts[id];
      size_t at = defined.find(s.callee);
      if (at != Definitions::notFound) s.target = static_cast<uint32_t>(at);
    }
    t.templates = std::move(defined.list);
  }
};

}  // namespace

Template parse(std::string name, std::string_view text) {
  auto tree = std::make_shared<Tree>();
  tree->name = name;
  char* copy = static_cast<char*>(tree->arena.take(text.size() + 1, 1));
  if (!text.empty()) std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  tree->text = std::string_view(copy, text.size());
  alignas(std::max_align_t) std::byte scratchBlock[2048];
  Arena scratch(scratchBlock, sizeof scratchBlock);
  Parser p(*tree, scratch);
  try {
    p.run();
  } catch (const ParseError& e) {
    throw std::runtime_error("template: " + name + ":" + std::to_string(lineOf(tree->text, e.pos)) +
                             ": " + e.reason);
  }
  return Template{std::move(name), std::move(tree)};
}

}  // namespace tmpl
