// The lexer: splits a template's text into text runs, action delimiters and the tokens inside
// actions. Trim markers and comments are settled here, so the parser sees only trimmed text and
// actions. Tokens are positions in the text: lexing a token allocates nothing.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

namespace tmpl {

// A parse failure at byte `pos` of the text; parse() turns it into "template: NAME:LINE: ...".
struct ParseError {
  uint32_t pos;
  std::string reason;
};

// Byte classes, looked up once per byte by the lexer's loops.
constexpr uint8_t spaceClass = 1, wordClass = 2;
constexpr std::array<uint8_t, 256> byteClasses = [] {
  std::array<uint8_t, 256> classes{};
  for (unsigned char c : {' ', '\t', '\r', '\n'}) classes[c] = spaceClass;
  for (int c = 0; c < 256; ++c)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
        c >= 0x80)
      classes[c] = wordClass;
  return classes;
}();
// Space, tab, carriage return or line feed: the white space of trim markers and actions.
inline bool isSpace(char c) {
  return byteClasses[static_cast<unsigned char>(c)] == spaceClass;
}
// A byte of a word: names, keywords, numbers; every byte from 0x80 up counts.
inline bool isAlnum(char c) {
  return byteClasses[static_cast<unsigned char>(c)] == wordClass;
}

enum class Tok : uint8_t {
  Eof,         // the end of the text; inside an action it leaves the action unclosed
  Text,        // a run of text outside actions, already trimmed; never empty
  LeftDelim,   // "{{" or "{{- " (trim set); the action's tokens follow
  RightDelim,  // "}}" or " -}}" (trim set); text follows
  Pipe,
  LeftParen,
  RightParen,
  Comma,
  Declare,
  Assign,
  String,     // "..." with its quotes, escapes not yet read
  RawString,  // `...` with its quotes
  Char,       // '...' with its quotes
  Number,     // as written: the parser reads its value
  Variable,   // "$" and its name
  Field,      // "." and its name
  Dot,
  Ident
};

// One token: bytes [pos, end) of the text; its line and column are the lexer's to tell
// (Lexer::where). The parser copies tokens all the time, so a token is three words without
// padding, its place built as one 64-bit word: it then travels in two registers and is copied
// in two moves. Built field by field, or padded, it is put together in memory and read back in
// wider pieces, which stalls the processor on every token (docs/performance.md).
struct Token {
  uint32_t pos = 0, end = 0;
  uint32_t bits = 0;  // the type in the low byte, then the flags

  static constexpr uint32_t spaceBit = 1 << 8, trimBit = 1 << 9;
  static Token of(uint32_t pos, uint32_t end, Tok type, bool space = false, bool trim = false) {
    static_assert(std::endian::native == std::endian::little);
    Token k;
    const uint64_t span = pos | uint64_t(end) << 32;
    std::memcpy(static_cast<void*>(&k), &span, sizeof span);  // pos, then end
    k.bits = static_cast<uint32_t>(type) | (space ? spaceBit : 0) | (trim ? trimBit : 0);
    return k;
  }
  Tok type() const { return static_cast<Tok>(bits & 0xFF); }
  bool space() const { return bits & spaceBit; }  // white space came before it (in an action)
  bool trim() const { return bits & trimBit; }    // a delimiter with a trim marker
};
static_assert(sizeof(Token) == 12 && std::is_trivially_copyable_v<Token>);

// A place in the text: its 1-based line and 0-based column in bytes.
struct Position {
  uint32_t line = 1, column = 0;
};

// The 1-based line of byte `pos` of `text`, and its 0-based column when asked.
uint32_t lineOf(std::string_view text, uint32_t pos, uint32_t* column = nullptr);

// Yields the tokens of `text` one by one, on demand. Throws ParseError for a malformed token
// (an unclosed comment or quote, a bad character, ...) when that token is reached, never
// earlier. Owned by one parse on one thread; `text` must outlive it.
struct Lexer {
  explicit Lexer(std::string_view text) : text(text) {}

  // The next token, lexing it if needed; the same token until next() takes it.
  const Token& peek() {
    if (!peeked) fill();
    return ahead;
  }
  // Takes the next token.
  Token next() {
    Token k = peek();
    peeked = false;
    taken = k.end;
    return k;
  }
  // The token after `k`, a token inside an action other than its right delimiter, without
  // taking anything: how a declaration looks ahead.
  Token peekAfter(const Token& k) const;
  // Takes every token up to and including `k`, which peekAfter() gave.
  void takeThrough(const Token& k) {
    peeked = false;
    cursor = taken = k.end;
  }
  // Where the last token taken ends.
  uint32_t offset() const { return taken; }
  std::string_view textOf(const Token& k) const { return text.substr(k.pos, k.end - k.pos); }
  // Where token `k` starts. Counts lines on from the place asked last, so asking for the tokens
  // in their order costs one pass over the text; lexing itself counts no lines.
  Position where(const Token& k);

  // The machinery below is the lexer's own.
  void fill();
  Token lexText();
  uint32_t findOpen(uint32_t from) const;
  Token lexActionAt(uint32_t p) const;
  [[noreturn, gnu::noinline, gnu::cold]] static void fail(uint32_t at, std::string_view reason,
                                                          std::string_view more = {});

  std::string_view text;
  uint32_t cursor = 0;    // where lexing goes on, past the token peeked
  bool inAction = false;  // between a LeftDelim and its RightDelim
  bool trimNext = false;  // the last action ended with " -}}": the next text loses its lead
  // A LeftDelim found behind a text run, yielded after it.
  uint32_t delimAt = 0;
  bool delimTrim = false;
  bool delimPending = false;
  Token ahead;  // the token peeked, while `peeked`
  bool peeked = false;
  uint32_t taken = 0;
  // What where() has counted: up to `linesAt`, `line` lines began, the last at `lineStart`.
  uint32_t linesAt = 0, line = 1, lineStart = 0;
};

}  // namespace tmpl
