// Statements: each one prepared, run and finalized on a connection of its own lease.
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "sql/pool.h"
#include "text/text.h"

namespace sql {

namespace {

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

void prepare(Statement& s, sqlite3* conn, std::string_view text,
             std::initializer_list<std::string_view> params) {
  // Reading the schema on a first statement takes a lock too.
  while (sqlite3_prepare_v2(conn, text.data(), static_cast<int>(text.size()), &s.stmt, nullptr) !=
         SQLITE_OK) {
    if (!waitInstead(conn)) throwError(conn);
  }
  int wanted = s.stmt ? sqlite3_bind_parameter_count(s.stmt) : 0;
  if (wanted != static_cast<int>(params.size())) {
    throw std::runtime_error("sql: statement takes " + std::to_string(wanted) + " parameters, " +
                             std::to_string(params.size()) + " given");
  }
  int index = 1;
  for (std::string_view p : params) {
    // A null pointer would bind NULL: an empty text must stay a text.
    const char* data = p.empty() ? "" : p.data();
    if (sqlite3_bind_text64(s.stmt, index++, data, p.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
      throw std::runtime_error(errorText(conn));
    }
  }
}

// The bytes of a non-NULL value: a BLOB as it is, anything else in its text form.
std::string_view valueBytes(sqlite3_value* value, int type) {
  const void* p = type == SQLITE_BLOB ? sqlite3_value_blob(value)
                                      : static_cast<const void*>(sqlite3_value_text(value));
  int n = sqlite3_value_bytes(value);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}

// A base-10 whole number with an optional sign, nothing around it.
bool parseInt64(std::string_view t, int64_t& out, bool& outOfRange) {
  outOfRange = false;
  std::string_view digits = t.starts_with('-') || t.starts_with('+') ? t.substr(1) : t;
  if (t.starts_with('+')) t.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  outOfRange = ec == std::errc::result_out_of_range;
  return ec == std::errc();
}

// Reads column i into its destination; the text of the failure, or "" when it went well.
// The column is taken once as a value and read through that: each sqlite3_column_* call takes
// the connection's mutex, the value calls take none, and the lease gives the statement's
// connection to this thread alone.
std::string readColumn(sqlite3_stmt* stmt, int i, const Dest& dest) {
  sqlite3_value* value = sqlite3_column_value(stmt, i);
  int type = sqlite3_value_type(value);
  if (auto* text = std::get_if<std::string*>(&dest)) {
    if (type == SQLITE_NULL) return "converting NULL to string is unsupported";
    (*text)->assign(valueBytes(value, type));
    return "";
  }
  int64_t* number = std::get<int64_t*>(dest);
  if (type == SQLITE_NULL) return "converting NULL to int is unsupported";
  if (type == SQLITE_INTEGER) {
    *number = sqlite3_value_int64(value);
    return "";
  }
  std::string_view stored = valueBytes(value, type);
  bool outOfRange = false;
  if (parseInt64(stored, *number, outOfRange)) return "";
  return "cannot convert stored value " + text::quote(stored) +
         " to int64: " + (outOfRange ? "out of range" : "not a base-10 whole number");
}

// Reads the current row into `dest`, one destination per column; throws on a mismatch.
void readRow(sqlite3_stmt* stmt, std::initializer_list<Dest> dest) {
  int columns = sqlite3_column_count(stmt);
  if (columns != static_cast<int>(dest.size())) {
    throw std::runtime_error("sql: query gives " + std::to_string(columns) + " columns, " +
                             std::to_string(dest.size()) + " destinations given");
  }
  int i = 0;
  for (const Dest& d : dest) {
    if (std::string failure = readColumn(stmt, i, d); !failure.empty()) {
      throw std::runtime_error("sql: Scan error on column index " + std::to_string(i) + ", name " +
                               text::quote(sqlite3_column_name(stmt, i)) + ": " + failure);
    }
    ++i;
  }
}

// Steps the statement; a step that found the database locked where waits are costly is run
// again, waiting, once its thread was told (in autocommit mode a statement that got no lock did
// nothing).
int step(sqlite3* conn, sqlite3_stmt* stmt) {
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW || rc == SQLITE_DONE || !waitInstead(conn)) return rc;
    sqlite3_reset(stmt);
  }
}

}  // namespace

void exec(DB& db, std::string_view statement, std::initializer_list<std::string_view> params) {
  Lease lease(*db.pool);
  Statement s;
  prepare(s, lease.conn, statement, params);
  if (!s.stmt) return;  // nothing but white space or comments
  int rc;
  while ((rc = step(lease.conn, s.stmt)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throwError(lease.conn);
}

void queryRow(DB& db, std::string_view query, std::initializer_list<std::string_view> params,
              std::initializer_list<Dest> dest) {
  Lease lease(*db.pool);
  Statement s;
  prepare(s, lease.conn, query, params);
  int rc = s.stmt ? step(lease.conn, s.stmt) : SQLITE_DONE;
  if (rc == SQLITE_DONE) throw std::runtime_error("sql: no rows in result set");
  if (rc != SQLITE_ROW) throwError(lease.conn);
  readRow(s.stmt, dest);
}

std::vector<std::string> queryColumn(DB& db, std::string_view query,
                                     std::initializer_list<std::string_view> params) {
  Lease lease(*db.pool);
  Statement s;
  prepare(s, lease.conn, query, params);
  std::vector<std::string> values;
  if (!s.stmt) return values;
  int rc;
  while ((rc = step(lease.conn, s.stmt)) == SQLITE_ROW) {
    readRow(s.stmt, {&values.emplace_back()});
  }
  if (rc != SQLITE_DONE) throwError(lease.conn);
  return values;
}

}  // namespace sql
