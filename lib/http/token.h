// Field-value routines that the request parser and the server share: ASCII case-blind names
// (lib/text's comparison), optional white space, comma-separated token lists. Pure; any thread.
// Inline, since the parser calls them for every field of every request.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/text.h"

namespace http {

// Whether a and b are the same text without regard to ASCII case (field names, tokens); the
// shared text routine, under the name the parser and the server use.
using text::iequals;

// The text without the spaces and tabs at either end (the optional white space around a field
// value and around each item of a list).
inline std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the comma-separated list holds `token`, each item trimmed, without regard to case.
inline bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace http
