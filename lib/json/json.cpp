/*
 * Parses JSON text in one forward pass into a flat list of nodes, and reads typed values back by
 * node index. parse() hands the document to a Parser, whose run() switches between three states
 * and keeps the open containers on its own stack instead of recursing, so deep nesting does not
 * use up the call stack. Nodes stand in document order, and a finished node's `next` is the index
 * just past its subtree, which lets a reader step over it. Text is held as offsets, into the
 * source or into doc.decoded. Malformed text and mismatched types end in a std::runtime_error.
 */
#include "json/json.h"

#include "text/text.h"

#include <charconv>
#include <cstdio>

namespace json {

namespace {

constexpr std::string_view endOfInputText = "unexpected end of JSON input";
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// The character at s[i] in single quotes, escaped unless it is printable ASCII.
std::string quoteChar(std::string_view s, size_t i) {
  // The longest result, '\U0010ffff' with its quotes, takes 12 bytes and a terminator.
  char buf[16];
  unsigned char c = static_cast<unsigned char>(s[i]);
  uint32_t cp = 0;
  if (c == '\'' || c == '\\') {
    snprintf(buf, sizeof buf, "'\\%c'", c);
  } else if (c >= 0x20 && c < 0x7F) {
    snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c == '\n') {
    snprintf(buf, sizeof buf, "'\\n'");
  } else if (c == '\r') {
    snprintf(buf, sizeof buf, "'\\r'");
  } else if (c == '\t') {
    snprintf(buf, sizeof buf, "'\\t'");
  } else if (c >= 0x80 && text::utf8Length(s, i, &cp) > 0) {
    snprintf(buf, sizeof buf, cp < 0x10000 ? "'\\u%04x'" : "'\\U%08x'", cp);
  } else {
    // Other control bytes, DEL and bytes that begin no valid UTF-8 sequence are shown by their
    // byte value.
    snprintf(buf, sizeof buf, "'\\x%02x'", c);
  }
  return buf;
}

// State of a single parse. `pos` never moves back: a method that reads a value starts with `pos`
// on its first character and leaves it just past the last.
struct Parser {
  std::string_view src;
  Document& doc;
  size_t pos = 0;
  std::vector<uint32_t> open;  // containers not yet closed, innermost last

  [[noreturn]] void endOfInput() { throw std::runtime_error(std::string(endOfInputText)); }

  // The character at pos is not allowed where it stands.
  [[noreturn]] void unexpected(std::string_view where) {
    // The place is counted from the start only on failure, so parsing keeps no line counter.
    // Columns count bytes: a two-byte character earlier on the line adds two. `pos` must be inside
    // the text, since quoteChar reads the byte there.
    size_t line = 1, column = 1;
    for (size_t i = 0; i < pos; ++i) {
      if (src[i] == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    throw std::runtime_error("syntax error at line " + std::to_string(line) + ", column " +
                             std::to_string(column) + ": unexpected " + quoteChar(src, pos) + " " +
                             std::string(where));
  }

  // Skips white space; ends with an error when the text ends there.
  char peek() {
    while (pos < src.size() && isSpace(src[pos])) ++pos;
    if (pos == src.size()) endOfInput();
    return src[pos];
  }

  // Returns an index, not a reference, because a later push_back may move the nodes. The node is
  // complete only once leaf() or close() has set its `next`.
  uint32_t addNode(Kind kind) {
    doc.nodes.push_back(Node{kind, false, 0, 0, 0, 0});
    return static_cast<uint32_t>(doc.nodes.size() - 1);
  }

  void leaf(uint32_t node) { doc.nodes[node].next = node + 1; }

  // What follows the word is not checked here: "truex" yields a True node, then run() rejects the
  // 'x' after the top-level value.
  void literal(std::string_view word, Kind kind) {
    for (size_t i = 0; i < word.size(); ++i, ++pos) {
      if (pos == src.size()) endOfInput();
      if (src[pos] != word[i]) {
        std::string where = "in literal " + std::string(word) + " (expecting '";
        where += word[i];
        unexpected(where + "')");
      }
    }
    leaf(addNode(kind));
  }

  void digits() {
    while (pos < src.size() && isDigit(src[pos])) ++pos;
  }

  // Requires a digit at pos: a number may not end after "-", "." or the exponent mark.
  void firstDigit(std::string_view where) {
    if (pos == src.size()) endOfInput();
    if (!isDigit(src[pos])) unexpected(where);
  }

  // Checks the grammar and records where the number stands, without converting it, so no digits
  // are lost and the range is left to the reader (readInt64).
  void number() {
    size_t start = pos;
    if (src[pos] == '-') {
      ++pos;
      firstDigit("after '-' in a number (expecting a digit)");
    }
    // A leading zero stands alone: "012" ends here after the "0", and run() then rejects the "1".
    if (src[pos] == '0') {
      ++pos;
    } else {
      digits();
    }
    if (pos < src.size() && src[pos] == '.') {
      ++pos;
      firstDigit("after the decimal point of a number (expecting a digit)");
      digits();
    }
    if (pos < src.size() && (src[pos] == 'e' || src[pos] == 'E')) {
      ++pos;
      if (pos < src.size() && (src[pos] == '+' || src[pos] == '-')) ++pos;
      firstDigit("in the exponent of a number (expecting a digit)");
      digits();
    }
    uint32_t node = addNode(Kind::Number);
    doc.nodes[node].offset = static_cast<uint32_t>(start);
    doc.nodes[node].length = static_cast<uint32_t>(pos - start);
    leaf(node);
  }

  // Four hex digits at pos, or -1 when they are not there (without consuming anything).
  int peekHex4(size_t at) {
    if (at + 4 > src.size()) return -1;
    int v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int h = text::hexValue(src[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Decodes the escape whose backslash is at pos into `out`.
  void escape(std::string& out) {
    ++pos;
    if (pos == src.size()) endOfInput();
    char c = src[pos];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out.push_back(c);
        ++pos;
        return;
      case 'b':
        out.push_back('\b');
        ++pos;
        return;
      case 'f':
        out.push_back('\f');
        ++pos;
        return;
      case 'n':
        out.push_back('\n');
        ++pos;
        return;
      case 'r':
        out.push_back('\r');
        ++pos;
        return;
      case 't':
        out.push_back('\t');
        ++pos;
        return;
      case 'u':
        break;
      default:
        unexpected("after '\\' in a string (expecting an escape letter)");
    }
    ++pos;
    // Digits are checked one by one so that an error points at the exact bad character; peekHex4
    // below therefore cannot return -1.
    for (size_t k = 0; k < 4; ++k, ++pos) {
      if (pos == src.size()) endOfInput();
      if (text::hexValue(src[pos]) < 0)
        unexpected("in a \\u escape of a string (expecting a hex digit)");
    }
    uint32_t cp = static_cast<uint32_t>(peekHex4(pos - 4));
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate counts only when a low one follows at once; otherwise it stands alone
      // and what follows is read on its own.
      int low =
          pos + 1 < src.size() && src[pos] == '\\' && src[pos + 1] == 'u' ? peekHex4(pos + 2) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::appendUtf8(out,
                         0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00));
        pos += 6;
        return;
      }
      out.append(replacementCharacter);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out.append(replacementCharacter);
    } else {
      text::appendUtf8(out, cp);
    }
  }

  // Reads the string whose opening quote is at pos. Text that needs no decoding stays a view of
  // the source; the rest is decoded into doc.decoded.
  void string() {
    uint32_t node = addNode(Kind::String);
    size_t start = ++pos;
    // Fast path: plain text up to the closing quote.
    while (pos < src.size()) {
      unsigned char c = static_cast<unsigned char>(src[pos]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      if (c < 0x80) {
        ++pos;
        continue;
      }
      size_t n = text::utf8Length(src, pos);
      // An ill-formed byte has to be replaced, so the decoding loop below takes over, as it does
      // for escapes and control characters.
      if (n == 0) break;
      pos += n;
    }
    if (pos == src.size()) endOfInput();
    // The reference holds because no node is added before the return.
    Node& plain = doc.nodes[node];
    if (src[pos] == '"') {
      plain.offset = static_cast<uint32_t>(start);
      plain.length = static_cast<uint32_t>(pos - start);
      ++pos;
      leaf(node);
      return;
    }
    std::string& out = doc.decoded;
    // All decoded strings share one buffer, which may move as it grows, so the node stores this
    // start as an offset rather than a view.
    size_t outStart = out.size();
    out.append(src.substr(start, pos - start));
    for (;;) {
      if (pos == src.size()) endOfInput();
      unsigned char c = static_cast<unsigned char>(src[pos]);
      if (c == '"') break;
      if (c == '\\') {
        escape(out);
      } else if (c < 0x20) {
        unexpected("in a string (control characters must be escaped)");
      } else if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos;
      } else if (size_t n = text::utf8Length(src, pos); n > 0) {
        out.append(src.substr(pos, n));
        pos += n;
      } else {
        // Advancing a single byte gives each bad byte its own replacement and lets a valid
        // sequence right after it be read normally.
        out.append(replacementCharacter);
        ++pos;
      }
    }
    ++pos;
    Node& copied = doc.nodes[node];
    copied.copied = true;
    copied.offset = static_cast<uint32_t>(outStart);
    copied.length = static_cast<uint32_t>(out.size() - outStart);
    leaf(node);
  }

  // Must run after the last descendant is added, since the node count is then the index just past
  // the subtree; an empty container at index 5 gets `next` 6.
  void close() {
    doc.nodes[open.back()].next = static_cast<uint32_t>(doc.nodes.size());
    open.pop_back();
    ++pos;
  }

  // For [1,{"a":2}] the nodes are 0 array, 1 number, 2 object, 3 key, 4 number. Closing the object
  // and then the array sets `next` to 5 in both; the counts are 1 member and 2 elements.
  void run() {
    enum { Value, Key, After } state = Value;
    for (;;) {
      if (state == Value) {
        char c = peek();
        // An array counts its elements here; an object counted the member at its key.
        if (!open.empty() && doc.nodes[open.back()].kind == Kind::Array)
          ++doc.nodes[open.back()].count;
        switch (c) {
          case '{':
            open.push_back(addNode(Kind::Object));
            ++pos;
            if (peek() == '}') {
              close();
              state = After;
            } else if (src[pos] == '"') {
              state = Key;
            } else {
              unexpected("where an object key should start (expecting '\"' or '}')");
            }
            continue;
          case '[':
            open.push_back(addNode(Kind::Array));
            ++pos;
            // A ']' is taken only directly after '[' or after an element: a comma leads back to
            // Value, which rejects it, so "[1,]" fails.
            if (peek() == ']') {
              close();
              state = After;
            }
            continue;
          case '"':
            string();
            break;
          case 't':
            literal("true", Kind::True);
            break;
          case 'f':
            literal("false", Kind::False);
            break;
          case 'n':
            literal("null", Kind::Null);
            break;
          default:
            if (c == '-' || isDigit(c)) {
              number();
              break;
            }
            unexpected("where a value should start");
        }
        state = After;
      } else if (state == Key) {
        // peek() has already stopped on the opening quote.
        ++doc.nodes[open.back()].count;
        // A key is an ordinary String node, directly followed by the node of its value.
        string();
        if (peek() != ':') unexpected("after an object key (expecting ':')");
        ++pos;
        state = Value;
      } else {
        if (open.empty()) {
          while (pos < src.size() && isSpace(src[pos])) ++pos;
          if (pos != src.size()) unexpected("after the top-level value");
          return;
        }
        char c = peek();
        bool array = doc.nodes[open.back()].kind == Kind::Array;
        if (c == ',') {
          ++pos;
          if (array) {
            state = Value;
          } else if (peek() == '"') {
            state = Key;
          } else {
            // Unlike after '{', a '}' is refused here, so {"a":1,} fails.
            unexpected("where an object key should start (expecting '\"')");
          }
        } else if (c == (array ? ']' : '}')) {
          close();
        } else {
          unexpected(array ? "after an array element (expecting ',' or ']')"
                           : "after an object member (expecting ',' or '}')");
        }
      }
    }
  }
};

}  // namespace

Document parse(std::string_view text) {
  // Nodes hold 32-bit offsets and indexes. Each node uses up at least one byte of text, so this
  // limit bounds the node count too.
  if (text.size() >= UINT32_MAX) throw std::runtime_error("JSON text too large");
  Document doc;
  doc.source = text;
  // A first guess of one node per 16 bytes (14 for 160 bytes); denser text makes the vector grow.
  doc.nodes.reserve(text.size() / 16 + 4);
  Parser p{text, doc, 0, {}};
  p.run();
  return doc;
}

// Kinds other than strings and numbers give an empty view, which looks the same as an empty
// string; check the kind where that matters.
std::string_view text(const Document& doc, uint32_t node) {
  const Node& n = doc.nodes[node];
  if (n.kind != Kind::String && n.kind != Kind::Number) return {};
  std::string_view from = n.copied ? std::string_view(doc.decoded) : doc.source;
  return from.substr(n.offset, n.length);
}

bool keyMatches(std::string_view key, std::string_view name) {
  return text::iequals(key, name);
}

std::string describe(const Document& doc, uint32_t node) {
  switch (doc.nodes[node].kind) {
    case Kind::Null:
      return "null";
    case Kind::False:
      return "boolean false";
    case Kind::True:
      return "boolean true";
    case Kind::Number:
      return "number " + std::string(text(doc, node));
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

void throwTypeError(const Document& doc, uint32_t node, std::string_view where,
                    std::string_view expected) {
  // Reads like "cannot read number 1.5 in key K of R as int64", with K quoted.
  throw std::runtime_error("cannot read " + describe(doc, node) + " " + std::string(where) +
                           " as " + std::string(expected));
}

namespace {
std::string fieldPlace(std::string_view record, std::string_view key) {
  return "in key " + text::quote(key) + " of " + std::string(record);
}
}  // namespace

void readString(const Document& doc, uint32_t node, std::string& out, std::string_view record,
                std::string_view key) {
  Kind kind = doc.nodes[node].kind;
  // Null leaves `out` as it was, so a value set beforehand survives as the default.
  if (kind == Kind::Null) return;
  if (kind != Kind::String) throwTypeError(doc, node, fieldPlace(record, key), "string");
  out.assign(text(doc, node));
}

void readInt64(const Document& doc, uint32_t node, int64_t& out, std::string_view record,
               std::string_view key) {
  Kind kind = doc.nodes[node].kind;
  if (kind == Kind::Null) return;
  std::string_view t = text(doc, node);
  int64_t v = 0;
  // Decided by spelling, not value: "1.0" and "1e3" are refused although both are whole.
  bool whole = kind == Kind::Number && t.find_first_of(".eE") == std::string_view::npos;
  if (whole) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // 9223372036854775808 is one too large and fails by `ec`. `out` is assigned only after all
    // checks, so a failure leaves it unchanged.
    whole = ec == std::errc() && end == t.data() + t.size();
  }
  if (!whole) throwTypeError(doc, node, fieldPlace(record, key), "int64");
  out = v;
}

}  // namespace json
