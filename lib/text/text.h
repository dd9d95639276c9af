// Small text routines that several layers share: UTF-8, quoting, ASCII case-blind comparison,
// hex digits, percent escapes and the pieces of a query string. Pure; any thread. The ones that
// run for every field or byte of a request are inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

// Length of the well-formed UTF-8 sequence at s[i], or 0 when the bytes there are not one
// (overlong forms, encoded surrogates and code points beyond U+10FFFF included). The code
// point goes to *codePoint when given.
size_t utf8Length(std::string_view s, size_t i, uint32_t* codePoint = nullptr);

// Like utf8Length, but checks only the form of the sequence: a lead byte that announces 2 to 4
// bytes (0xC0 to 0xF7) and as many continuation bytes, so that overlong forms, encoded
// surrogates and values up to 0x1FFFFF pass; 0 when the form is wrong or cut short. For readers
// whose format has always taken such sequences.
size_t utf8FormLength(std::string_view s, size_t i, uint32_t* codePoint = nullptr);

// Appends the UTF-8 form of a code point; surrogates and values beyond U+10FFFF become U+FFFD.
void appendUtf8(std::string& out, uint32_t cp);

// The text in double quotes, with quotes, backslashes, control bytes and invalid UTF-8 escaped.
std::string quote(std::string_view s);

// Whether a and b are the same text without regard to ASCII case (field names, tokens, keys,
// setting values). Bytes outside A-Z compare as they are, whatever the locale.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

// The hexadecimal digits by value, in upper and in lower case: hexUpper[b >> 4], hexUpper[b & 15]
// spell a byte.
inline constexpr char hexUpper[] = "0123456789ABCDEF";
inline constexpr char hexLower[] = "0123456789abcdef";

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

// Offset of the first "%" that is not followed by two hex digits, or npos when every escape of
// `s` is well formed.
size_t badEscapeAt(std::string_view s);

// Decodes "%XX" escapes of `in` into `out` (replacing its content); with plusIsSpace, "+" is a
// space (query and form text) rather than itself (paths). False on a malformed escape ("%" not
// followed by two hex digits); `out` is then unspecified.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// One piece of a query string (the text between two "&"), split at its first "=": `key` and
// `value` still hold their escapes; `value` is empty when the piece has no "=". The views point
// into the caller's text.
struct QueryPair {
  std::string_view piece, key, value;
};

// Takes the next non-empty piece off the front of `rest` (empty pieces are skipped) into `pair`.
// False when `rest` holds no more piece. What a piece may hold (a ";", a bad escape) is the
// caller's to judge, since form data and connection strings refuse them in words of their own.
inline bool nextQueryPair(std::string_view& rest, QueryPair& pair) {
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    pair.piece = piece;
    pair.key = piece.substr(0, eq);
    pair.value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    return true;
  }
  return false;
}

}  // namespace text
