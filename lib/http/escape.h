// Percent-escapes of URLs, as pure functions.
#pragma once

#include <string>
#include <string_view>

namespace http {

// Decodes "%XX" escapes of `in` into `out` (replacing its content); with plusIsSpace, "+" is a
// space (query and form text) rather than itself (paths). False on a malformed escape ("%" not
// followed by two hex digits); `out` is then unspecified.
bool percentDecode(std::string_view in, std::string& out, bool plusIsSpace);

}  // namespace http
