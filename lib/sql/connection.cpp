// The connection string and the set-up that every new connection gets.
#include <cstring>
#include <stdexcept>

#include "sql/pool.h"
#include "sys/sys.h"
#include "text/text.h"

namespace sql {

namespace {

// Applies one foreign-keys value; an empty value leaves the setting as it is.
void applyForeignKeys(std::optional<bool>& setting, const std::string& value) {
  // For `_foreign_keys=1&_fk=` the second call returns here, and the true that the first one
  // stored stands.
  if (value.empty()) return;
  auto is = [&value](std::string_view word) { return text::iequals(value, word); };
  if (is("1") || is("yes") || is("true") || is("on")) {
    setting = true;
  } else if (is("0") || is("no") || is("false") || is("off")) {
    setting = false;
  } else {
    throw std::runtime_error("Invalid _foreign_keys: " + value +
                             ", expecting boolean value of '0 1 false true no yes off on'");
  }
}

}  // namespace

ConnectionSettings parseConnectionString(std::string_view dsn) {
  ConnectionSettings s;
  size_t q = dsn.find('?');
  if (q == std::string_view::npos || q == 0) {
    s.fileName = dsn;
    return s;
  }
  // A "file:" name keeps its query, because SQLite reads URI parameters such as `mode` from it;
  // the pairs are still scanned below for the foreign-keys ones.
  s.fileName = dsn.starts_with("file:") ? dsn : dsn.substr(0, q);
  std::optional<std::string> foreignKeys, fk;  // first value of each key
  std::string_view rest = dsn.substr(q + 1);
  std::string key, value;
  text::QueryPair pair;
  while (text::nextQueryPair(rest, pair)) {
    // Both checks run before the key is looked at, so a broken pair fails the whole string even if
    // its key would not count.
    if (pair.piece.find(';') != std::string_view::npos) {
      throw std::runtime_error("invalid connection string parameter \"" + std::string(pair.piece) +
                               "\": ';' is not a separator");
    }
    if (!text::percentDecode(pair.key, key, true) ||
        !text::percentDecode(pair.value, value, true)) {
      throw std::runtime_error("invalid connection string parameter \"" + std::string(pair.piece) +
                               "\": malformed percent escape");
    }
    // Keys are compared after decoding, so `_foreign%5Fkeys` counts; the comparison is
    // case-sensitive, so `_FK` does not.
    if (key == "_foreign_keys" && !foreignKeys) foreignKeys = value;
    if (key == "_fk" && !fk) fk = value;
  }
  // `_fk` is applied second so that it wins wherever it stands in the string; an unusable
  // `_foreign_keys` still throws, even beside a good `_fk`.
  if (foreignKeys) applyForeignKeys(s.foreignKeys, *foreignKeys);
  if (fk) applyForeignKeys(s.foreignKeys, *fk);
  return s;
}

void throwError(sqlite3* conn) {
  throw std::runtime_error(errorText(conn));
}

std::string errorText(sqlite3* conn) {
  std::string text = sqlite3_errmsg(conn);
  // The low byte of an extended code is its primary code: SQLITE_IOERR_READ is 266, and 266 & 0xFF
  // is 10, SQLITE_IOERR.
  int primary = sqlite3_extended_errcode(conn) & 0xFF;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
    if (int err = sqlite3_system_errno(conn); err != 0) text += ": " + sys::systemErrorText(err);
  }
  return text;
}

sqlite3* openConnection(const std::string& connectionString, bool readOnly) {
  if (sqlite3_threadsafe() == 0) {
    throw std::runtime_error("sqlite library was not compiled for thread-safe operation");
  }
  // Parsing comes before the open, so a bad parameter throws before SQLite can create the file.
  ConnectionSettings settings = parseConnectionString(connectionString);
  sqlite3* conn = nullptr;
  int access = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  int rc = sqlite3_open_v2(settings.fileName.c_str(), &conn,
                           access | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // Without a handle only the result code can be described. The text is copied before the close,
    // which ends the life of SQLite's own message.
    std::string text = conn ? errorText(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    throw std::runtime_error(text);
  }
  static_assert(busyTimeoutMs == 5000);  // the text below says it again
  // The busy timeout goes first, so that the settings after it can wait for a lock instead of
  // failing at once.
  std::vector<const char*> setup = {"PRAGMA busy_timeout = 5000;"};
  if (settings.foreignKeys) {
    setup.push_back(*settings.foreignKeys ? "PRAGMA foreign_keys = 1;"
                                          : "PRAGMA foreign_keys = 0;");
  }
  setup.push_back("PRAGMA locking_mode = NORMAL;");
  setup.push_back("PRAGMA synchronous = NORMAL;");
  for (const char* statement : setup) {
    // After waitInstead has restored the timeout the same statement runs again; on another failure
    // the connection is closed here, because the caller never receives it.
    while (sqlite3_exec(conn, statement, nullptr, nullptr, nullptr) != SQLITE_OK) {
      if (waitInstead(conn)) continue;
      std::string text = errorText(conn);
      sqlite3_close_v2(conn);
      throw std::runtime_error(text);
    }
    // Where waits are costly the rest of the set-up waits for no lock either (a setting that reads
    // the schema needs one).
    if (statement == setup.front() && noWaitHere()) sqlite3_busy_timeout(conn, 0);
  }
  return conn;
}

}  // namespace sql
