// fuzz-libs: pb_sql
// Any connection string either gives settings whose file name is the text before its first "?"
// (the whole text for "file:", for a leading "?" or for no "?"), or fails with one of the reader's
// own messages; the same text always gives the same answer.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sql/pool.h"

namespace {

std::string outcome(std::string_view dsn, sql::ConnectionSettings& s) {
  try {
    s = sql::parseConnectionString(dsn);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dsn(reinterpret_cast<const char*>(data), size);
  sql::ConnectionSettings first, second;
  std::string error = outcome(dsn, first);
  if (outcome(dsn, second) != error) abort();
  if (!error.empty()) {
    bool known = error.starts_with("Invalid _foreign_keys: ") ||
                 error.starts_with("invalid connection string parameter \"");
    // Only a text with parameters can fail.
    size_t q = dsn.find('?');
    if (!known || q == std::string_view::npos || q == 0) abort();
    return 0;
  }
  if (first.fileName != second.fileName || first.foreignKeys != second.foreignKeys) abort();
  size_t q = dsn.find('?');
  bool whole = q == std::string_view::npos || q == 0 || dsn.starts_with("file:");
  if (first.fileName != (whole ? dsn : dsn.substr(0, q))) abort();
  // Without parameters nothing sets foreign keys.
  if ((q == std::string_view::npos || q == 0) && first.foreignKeys) abort();
  return 0;
}
