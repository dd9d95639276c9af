/*
 * Cuts form text into pieces at each ampersand, decodes both halves of a piece and appends the
 * pair to the caller's form. A piece that fails is skipped whole, while the text of the first
 * failure is kept for the return value.
 */
#include "http/form.h"

#include <algorithm>

#include "text/text.h"

namespace http {

namespace {

// The error text for a piece part that percentDecode refused: it names the first bad escape,
// quoted, so that a log reader sees exactly which bytes were wrong.
std::string badEscape(std::string_view part) {
  // badEscapeAt gives npos when it finds nothing, and substr throws for a start past the end; the
  // min makes that an empty quote instead.
  std::string_view escape = part.substr(std::min(text::badEscapeAt(part), part.size()), 3);
  std::string text = "invalid URL escape \"";
  static const char hex[] = "0123456789abcdef";
  for (char c : escape) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (b < 0x20 || b >= 0x7F) {
      text += "\\x";
      text += hex[b >> 4];
      text += hex[b & 15];
    } else {
      text += c;
    }
  }
  text += '"';
  return text;
}

}  // namespace

std::string decodeForm(std::string_view text, Form& into) {
  std::string firstError;
  auto fail = [&firstError](std::string error) {
    if (firstError.empty()) firstError = std::move(error);
  };
  std::string key, value;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    // The last piece has no ampersand: npos + 1 would wrap to 0 and yield the same text for ever.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view rawKey = piece.substr(0, eq);
    std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    if (!text::percentDecode(rawKey, key, true)) {
      fail(badEscape(rawKey));
      continue;
    }
    if (!text::percentDecode(rawValue, value, true)) {
      fail(badEscape(rawValue));
      continue;
    }
    // Copies both strings, since key and value are reused as buffers for the next piece.
    into.emplace_back(key, value);
  }
  return firstError;
}

}  // namespace http
