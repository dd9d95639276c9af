// The lexer. Outside actions it looks for the next "{{" and settles trim markers and comments
// there; inside an action it yields one token per call, so a malformed token fails only when
// the parser reaches it.
#include "tmpl/lex.h"

#include <cstdio>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tmpl {

uint32_t lineOf(std::string_view text, uint32_t pos, uint32_t* column) {
  uint32_t line = 1;
  uint32_t lineStart = 0;
  for (uint32_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line, lineStart = i + 1;
  if (column) *column = pos - lineStart;
  return line;
}

void Lexer::fail(uint32_t at, std::string_view reason, std::string_view more) {
  std::string message(reason);
  message.append(more);
  throw ParseError{at, std::move(message)};
}

Position Lexer::where(const Token& k) {
  if (k.pos < linesAt) linesAt = 0, line = 1, lineStart = 0;
  for (uint32_t i = linesAt; i < k.pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line, lineStart = i + 1;
  linesAt = k.pos;
  return Position{line, k.pos - lineStart};
}

Token Lexer::peekAfter(const Token& k) const {
  return lexActionAt(k.end);
}

// Lexes the token to peek, in one place out of line: built in registers and stored once, it is
// read back whole by the parser's inlined peeks.
void Lexer::fill() {
  if (inAction) {
    ahead = lexActionAt(cursor);
    cursor = ahead.end;
    if (ahead.type() == Tok::RightDelim) {
      inAction = false;
      trimNext = ahead.trim();
    }
  } else if (delimPending) {  // the action after a text run
    delimPending = false;
    inAction = true;
    ahead = Token::of(delimAt, cursor, Tok::LeftDelim, false, delimTrim);
  } else {
    ahead = lexText();
  }
  peeked = true;
}

#if defined(__x86_64__)
// The first "{{" in [from, size) of `base`, 63 starting places at a time: 64 bytes compared with
// "{" at once, and a "{" whose next byte is one too starts it. Stops short of the last 64 bytes,
// which are left to the scalar scan: gives true and the place of the "{{", or false and where the
// scan goes on.
[[gnu::target("avx2")]] static bool findOpenWide(const char* base, size_t& i, size_t size) {
  const __m256i brace = _mm256_set1_epi8('{');
  for (; i + 64 <= size; i += 63) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + 32));
    const uint64_t braces =
        static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, brace))) |
        uint64_t(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, brace)))) << 32;
    const uint64_t starts = braces & (braces >> 1);  // places 0 to 62 of this round
    if (starts) {
      i += static_cast<size_t>(__builtin_ctzll(starts));
      return true;
    }
  }
  return false;
}
// Set while the program's statics are made, which may come before the compiler's own detection
// of the processor has run: hence the explicit init.
static const bool wideScan = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

// Where the next "{{" at or after `from` starts, or the end of the text. A page's styles hold many
// a single "{": where the processor has 32-byte compares, they pass over them in bulk; the last
// bytes, and everything elsewhere, stop only at each "{".
[[gnu::always_inline]] inline uint32_t Lexer::findOpen(uint32_t from) const {
  if (text.size() < 2) return static_cast<uint32_t>(text.size());
  const char* base = text.data();
  const char* last = base + text.size() - 1;  // a "{{" starts before it
  const char* p = base + from;
#if defined(__x86_64__)
  if (wideScan) {
    size_t at = from;
    if (findOpenWide(base, at, text.size())) return static_cast<uint32_t>(at);
    p = base + at;
  }
#endif
  for (; p < last; p += 2) {
    p = static_cast<const char*>(std::memchr(p, '{', last - p));
    if (!p) break;
    if (p[1] == '{') return static_cast<uint32_t>(p - base);
    // p[1] is not "{", so no "{{" starts there either
  }
  return static_cast<uint32_t>(text.size());
}

// Text up to the next action, trimmed as the delimiters on either side ask, then the action's
// left delimiter; comments are passed over whole.
Token Lexer::lexText() {
  const uint32_t n = static_cast<uint32_t>(text.size());
  while (cursor < n) {
    uint32_t end = findOpen(cursor);
    uint32_t textStart = cursor;
    if (trimNext) {
      while (textStart < end && isSpace(text[textStart])) ++textStart;
      trimNext = false;
    }
    uint32_t textEnd = end;
    uint32_t inner = end + 2;
    bool trimBefore = end + 3 < n && text[end + 2] == '-' && isSpace(text[end + 3]);
    if (trimBefore) {
      while (textEnd > textStart && isSpace(text[textEnd - 1])) --textEnd;
      inner = end + 4;
    }
    if (end >= n) {
      cursor = n;
      if (textEnd > textStart) return Token::of(textStart, textEnd, Tok::Text);
      break;
    }
    if (inner + 1 < n && text[inner] == '/' && text[inner + 1] == '*') {
      size_t close = text.find("*/", inner + 2);
      if (close == std::string_view::npos) fail(end, "unclosed comment");
      uint32_t q = static_cast<uint32_t>(close + 2);
      if (q + 3 < n + 1 && isSpace(text[q]) && text.substr(q + 1, 3) == "-}}") {
        cursor = q + 4;
        trimNext = true;
      } else if (text.substr(q, 2) == "}}") {
        cursor = q + 2;
      } else {
        fail(end, "comment ends before closing delimiter");
      }
      if (textEnd > textStart) return Token::of(textStart, textEnd, Tok::Text);
      continue;
    }
    cursor = inner;
    if (textEnd > textStart) {  // fill() yields the delimiter next
      delimAt = end;
      delimTrim = trimBefore;
      delimPending = true;
      return Token::of(textStart, textEnd, Tok::Text);
    }
    inAction = true;
    return Token::of(end, inner, Tok::LeftDelim, false, trimBefore);
  }
  return Token::of(n, n, Tok::Eof);
}

// The token of an action that starts at or after `p`, past white space. Pure: lexAction()
// moves on.
Token Lexer::lexActionAt(uint32_t p) const {
  const uint32_t n = static_cast<uint32_t>(text.size());
  bool space = false;
  if (p < n && isSpace(text[p])) {
    do ++p;
    while (p < n && isSpace(text[p]));
    space = true;
    // " -}}": the delimiter starts at the last space before it
    if (text[p < n ? p : n - 1] == '-' && text.substr(p, 3) == "-}}")
      return Token::of(p - 1, p + 3, Tok::RightDelim, true, true);
  }
  auto tok = [&](Tok type, uint32_t end) { return Token::of(p, end, type, space); };
  if (p >= n) return tok(Tok::Eof, p);
  if (text[p] == '}' && p + 1 < n && text[p + 1] == '}') return tok(Tok::RightDelim, p + 2);
  char c = text[p];
  switch (c) {
    case '|':
      return tok(Tok::Pipe, p + 1);
    case '(':
      return tok(Tok::LeftParen, p + 1);
    case ')':
      return tok(Tok::RightParen, p + 1);
    case ',':
      return tok(Tok::Comma, p + 1);
    case '=':
      return tok(Tok::Assign, p + 1);
    case ':':
      if (p + 1 < n && text[p + 1] == '=') return tok(Tok::Declare, p + 2);
      fail(p, "expected :=");
    case '"':
    case '\'': {
      uint32_t q = p + 1;
      while (q < n && text[q] != c && text[q] != '\n')
        q += text[q] == '\\' && q + 1 < n && text[q + 1] != '\n' ? 2 : 1;
      if (q >= n || text[q] != c)
        fail(p, c == '"' ? "unterminated quoted string" : "unterminated character constant");
      return tok(c == '"' ? Tok::String : Tok::Char, q + 1);
    }
    case '`': {
      size_t q = text.find('`', p + 1);
      if (q == std::string_view::npos) fail(p, "unterminated raw quoted string");
      return tok(Tok::RawString, static_cast<uint32_t>(q + 1));
    }
    case '$': {
      uint32_t q = p + 1;
      while (q < n && isAlnum(text[q])) ++q;
      return tok(Tok::Variable, q);
    }
    case '.':
      if (p + 1 < n && text[p + 1] >= '0' && text[p + 1] <= '9') break;  // a number
      if (p + 1 < n && isAlnum(text[p + 1])) {
        uint32_t q = p + 1;
        while (q < n && isAlnum(text[q])) ++q;
        return tok(Tok::Field, q);
      }
      return tok(Tok::Dot, p + 1);
    default:
      break;
  }
  if (c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9')) {
    uint32_t q = p + 1;
    while (q < n && (isAlnum(text[q]) || text[q] == '.' ||
                     ((text[q] == '+' || text[q] == '-') &&
                      ((text[q - 1] | 0x20) == 'e' || (text[q - 1] | 0x20) == 'p'))))
      ++q;
    return tok(Tok::Number, q);
  }
  if (isAlnum(c)) {
    uint32_t q = p + 1;
    while (q < n && isAlnum(text[q])) ++q;
    return tok(Tok::Ident, q);
  }
  char buf[32];
  unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    std::snprintf(buf, sizeof buf, "U+%04X '%c'", u, c);
  } else {
    std::snprintf(buf, sizeof buf, "U+%04X", u);
  }
  fail(p, "bad character ", buf);
}

}  // namespace tmpl
