// Decoding of URL-encoded form text ("a=1&b=two+words"), as a pure function.
#pragma once

#include <string>
#include <string_view>

#include "http/http.h"

namespace http {

// Appends the fields of `text` to `into` in text order: pieces split at "&", empty ones skipped,
// a piece with ";" or a malformed escape dropped, key and value split at the first "=", "+" a
// space. Returns the first error met ("" when none); the other pieces are kept all the same.
std::string decodeForm(std::string_view text, Form& into);

}  // namespace http
