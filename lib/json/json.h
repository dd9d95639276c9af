// Strict JSON reader (RFC 8259): bytes in, a flat value tree or an error out. No I/O.
//
// The whole text is checked before the caller sees any value, so a syntax error always wins
// over what the caller may later find wrong with the values. Strings are decoded (invalid UTF-8
// bytes and unpaired surrogate escapes become U+FFFD); numbers keep their literal text, so that
// the caller decides which numbers it accepts.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };

// One value of a document. Nodes are stored in text order: a container comes before its contents,
// and an object's members are stored as a key node (a String) followed by its value's nodes.
struct Node {
  Kind kind = Kind::Null;
  bool copied = false;  // String: the text lives in Document::decoded rather than in the source
  uint32_t next = 0;    // index of the first node after this value and everything inside it
  uint32_t count = 0;   // Array: elements; Object: members
  uint32_t offset = 0;  // Number: the literal; String: the decoded text (see `copied`)
  uint32_t length = 0;
};

struct Document {
  std::string_view source;
  std::vector<Node> nodes;  // nodes[0] is the top-level value
  std::string decoded;      // strings that needed decoding or repair, back to back
};

// Parses one JSON text. Throws std::runtime_error with "unexpected end of JSON input" for an empty
// or cut text, otherwise with a message that names the line and column, the offending character
// and where in the grammar it stood. The document refers to `text`, which must outlive it.
// Pure; any thread.
Document parse(std::string_view text);

// A String's decoded text or a Number's literal; empty for other kinds.
std::string_view text(const Document& doc, uint32_t node);

// Calls fn(elementNode) for each element of the Array at `node`, in order.
template <typename Fn>
void forEachElement(const Document& doc, uint32_t node, Fn&& fn) {
  uint32_t child = node + 1;
  for (uint32_t i = 0; i < doc.nodes[node].count; ++i) {
    fn(child);
    child = doc.nodes[child].next;
  }
}

// Calls fn(keyText, valueNode) for each member of the Object at `node`, in order (a key given
// twice is visited twice).
template <typename Fn>
void forEachMember(const Document& doc, uint32_t node, Fn&& fn) {
  uint32_t key = node + 1;
  for (uint32_t i = 0; i < doc.nodes[node].count; ++i) {
    fn(text(doc, key), key + 1);
    key = doc.nodes[key + 1].next;
  }
}

// Record helpers. Type errors are thrown as std::runtime_error in the form
// "cannot read <kind found> <where> as <type expected>", e.g.
// `cannot read number 1.5 in key "elo" of Fruit as int64`.

// True when `key` equals `name` without regard to ASCII letter case.
bool keyMatches(std::string_view key, std::string_view name);

// The kind of the value at `node` as type errors name it: "object", "string", "number 1.5"...
std::string describe(const Document& doc, uint32_t node);

[[noreturn]] void throwTypeError(const Document& doc, uint32_t node, std::string_view where,
                                 std::string_view expected);

// Field readers for the member `key` of a `record` object: a null leaves `out` as it is; any other
// kind than the one accepted is a type error.
// readString accepts a string.
void readString(const Document& doc, uint32_t node, std::string& out, std::string_view record,
                std::string_view key);
// readInt64 accepts a number written as a whole number (no fraction, no exponent) within the
// signed 64-bit range.
void readInt64(const Document& doc, uint32_t node, int64_t& out, std::string_view record,
               std::string_view key);

}  // namespace json
