#include "http/form.h"

#include <algorithm>

#include "text/text.h"

namespace http {

namespace {

// The error text for a piece part that percentDecode refused: it names the first bad escape,
// quoted, so that a log reader sees exactly which bytes were wrong.
std::string badEscape(std::string_view part) {
  std::string_view escape = part.substr(std::min(text::badEscapeAt(part), part.size()), 3);
  std::string text = "invalid URL escape \"";
  for (char c : escape) {
    auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text += '\\';
      text += c;
    } else if (b < 0x20 || b >= 0x7F) {
      text += "\\x";
      text += text::hexLower[b >> 4];
      text += text::hexLower[b & 15];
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
  text::QueryPair pair;
  while (text::nextQueryPair(text, pair)) {
    if (pair.piece.find(';') != std::string_view::npos) {
      fail("invalid semicolon separator in query");
      continue;
    }
    if (!text::percentDecode(pair.key, key, true)) {
      fail(badEscape(pair.key));
      continue;
    }
    if (!text::percentDecode(pair.value, value, true)) {
      fail(badEscape(pair.value));
      continue;
    }
    into.emplace_back(key, value);
  }
  return firstError;
}

}  // namespace http
