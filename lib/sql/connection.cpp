// The connection string and the set-up that every new connection gets.
#include <cstring>
#include <stdexcept>

#include "log/log.h"
#include "sql/pool.h"
#include "text/text.h"

namespace sql {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Applies one foreign-keys value; an empty value leaves the setting as it is.
void applyForeignKeys(std::optional<bool>& setting, const std::string& value) {
  if (value.empty()) return;
  std::string v = lower(value);
  if (v == "1" || v == "yes" || v == "true" || v == "on") {
    setting = true;
  } else if (v == "0" || v == "no" || v == "false" || v == "off") {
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
  s.fileName = dsn.starts_with("file:") ? dsn : dsn.substr(0, q);
  std::optional<std::string> foreignKeys, fk;  // first value of each key
  std::string_view rest = dsn.substr(q + 1);
  std::string key, value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      throw std::runtime_error("invalid connection string parameter \"" + std::string(pair) +
                               "\": ';' is not a separator");
    }
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (!text::percentDecode(k, key, true) || !text::percentDecode(v, value, true)) {
      throw std::runtime_error("invalid connection string parameter \"" + std::string(pair) +
                               "\": malformed percent escape");
    }
    if (key == "_foreign_keys" && !foreignKeys) foreignKeys = value;
    if (key == "_fk" && !fk) fk = value;
  }
  if (foreignKeys) applyForeignKeys(s.foreignKeys, *foreignKeys);
  if (fk) applyForeignKeys(s.foreignKeys, *fk);
  return s;
}

void throwError(sqlite3* conn) {
  if ((sqlite3_extended_errcode(conn) & 0xFF) == SQLITE_BUSY) throw Busy(errorText(conn));
  throw std::runtime_error(errorText(conn));
}

std::string errorText(sqlite3* conn) {
  std::string text = sqlite3_errmsg(conn);
  int primary = sqlite3_extended_errcode(conn) & 0xFF;
  if (primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR) {
    if (int err = sqlite3_system_errno(conn); err != 0) text += ": " + systemErrorText(err);
  }
  return text;
}

sqlite3* openConnection(const std::string& connectionString) {
  if (sqlite3_threadsafe() == 0) {
    throw std::runtime_error("sqlite library was not compiled for thread-safe operation");
  }
  ConnectionSettings settings = parseConnectionString(connectionString);
  sqlite3* conn = nullptr;
  int rc = sqlite3_open_v2(
      settings.fileName.c_str(), &conn,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_URI,
      nullptr);
  if (rc != SQLITE_OK) {
    std::string text = conn ? errorText(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    throw std::runtime_error(text);
  }
  static_assert(busyTimeoutMs == 5000);  // the text below says it again
  std::vector<const char*> setup = {"PRAGMA busy_timeout = 5000;"};
  if (settings.foreignKeys) {
    setup.push_back(*settings.foreignKeys ? "PRAGMA foreign_keys = 1;"
                                          : "PRAGMA foreign_keys = 0;");
  }
  setup.push_back("PRAGMA locking_mode = NORMAL;");
  setup.push_back("PRAGMA synchronous = NORMAL;");
  for (const char* statement : setup) {
    while (sqlite3_exec(conn, statement, nullptr, nullptr, nullptr) != SQLITE_OK) {
      if (waitInstead(conn)) continue;
      bool busy = (sqlite3_extended_errcode(conn) & 0xFF) == SQLITE_BUSY;
      std::string text = errorText(conn);
      sqlite3_close_v2(conn);
      if (busy) throw Busy(text);
      throw std::runtime_error(text);
    }
    // Under a NoWait the rest of the set-up waits for no lock either (a setting that reads the
    // schema needs one).
    if (statement == setup.front() && noWaitHere()) sqlite3_busy_timeout(conn, 0);
  }
  return conn;
}

}  // namespace sql
