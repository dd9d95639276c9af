// SQL access layer over SQLite: a handle that is a pool of connections, opened on demand.
//
// Every call takes a connection from the pool (an idle one, or a new one: there is no upper
// limit), prepares its statement, runs it in autocommit mode, finalizes it and hands the
// connection back when its statement is done; the pool keeps at most 2 idle connections.
// Failures are thrown as std::runtime_error whose text is SQLite's message, with ": " and the
// operating system's description after it when SQLite could not open a file or an I/O operation
// failed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sql {

struct Pool;  // the connections behind a handle; defined in pool.h

// The database handle. Cheap to pass by reference; safe for use by many threads at once.
struct DB {
  std::shared_ptr<Pool> pool;
};

// A statement that finds the database locked by another connection tells its thread first
// (sys::aboutToWait) when waiting is costly there (a sys::WaitHook is installed): such a thread
// waits for no lock until then, its connection's busy timeout 0 (a new connection's set-up
// statements included), and the statement that met the lock, having had no effect, runs once
// more with the usual 5 s. A connection always goes back to the pool with its 5 s.

// Gives SQLite the process-wide settings that this layer's connections run under: no memory
// statistics (a lock around every allocation SQLite makes) and mutexes that spin briefly before
// they sleep. Takes effect only before SQLite initialises; later calls do nothing. `open` calls
// it; a program that also opens connections of its own calls it first, on one thread.
void configureLibrary();

// Sets up a handle for an SQLite database named by the connection string (SQLite is the only
// driver, so none is named). Makes no connection and touches no file: the first statement opens
// the first connection.
DB open(std::string connectionString);

// Like open, for a reader that must leave the database as it finds it: its connections are
// opened read-only, so a missing file is an error ("unable to open database file: no such file
// or directory") rather than a new database, and no statement can write or take a write lock.
// Each connection gets the same settings (the busy timeout among them), so a reader waits out a
// writer's brief lock instead of failing on it.
DB openReadOnly(std::string connectionString);

// Runs one statement with `params` bound in order as texts (an empty text stays an empty text,
// never NULL), stepping it to its end. Any thread; throws on failure.
void exec(DB& db, std::string_view statement, std::initializer_list<std::string_view> params = {});

// Where one column of a row goes.
using Dest = std::variant<std::string*, int64_t*>;

// Runs a query with `params` bound as texts and reads its first row into `dest`, one destination
// per column in order: into a text, a TEXT value or a BLOB's bytes (a number as its text form);
// into an int64, an INTEGER, or any other value whose text is a base-10 whole number in range.
// Throws "sql: no rows in result set" without a row, and
// "sql: Scan error on column index %d, name %q: %s" when a column cannot go to its destination
// (NULL gives "converting NULL to string is unsupported" or "converting NULL to int is
// unsupported"). Any thread.
void queryRow(DB& db, std::string_view query, std::initializer_list<std::string_view> params,
              std::initializer_list<Dest> dest);

// Runs a query of one column with `params` bound as texts and gives that column of every row,
// in the order the rows come, each read as queryRow reads into a text (a NULL throws its Scan
// error). Throws "sql: query gives %d columns, 1 destinations given" for another width. Any
// thread.
std::vector<std::string> queryColumn(DB& db, std::string_view query,
                                     std::initializer_list<std::string_view> params = {});

}  // namespace sql
