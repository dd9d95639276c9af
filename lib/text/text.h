// Small text routines that several layers share: UTF-8, quoting and percent escapes. Pure.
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

// The value of one hexadecimal digit, or -1.
int hexValue(char c);

// Offset of the first "%" that is not followed by two hex digits, or npos when every escape of
// `s` is well formed.
size_t badEscapeAt(std::string_view s);

// Decodes "%XX" escapes of `in` into `out` (replacing its content); with plusIsSpace, "+" is a
// space (query and form text) rather than itself (paths). False on a malformed escape ("%" not
// followed by two hex digits); `out` is then unspecified.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace);

}  // namespace text
