// The insides of the SQL access layer, open to its tests: the connection string, the set-up of
// one connection, and the pool.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/sql.h"

namespace sql {

// What a connection string asks for.
struct ConnectionSettings {
  std::string fileName;
  std::optional<bool> foreignKeys;  // unset: no foreign-keys statement at all
};

// Reads a connection string: the text up to the first "?" (unless the "?" is its first byte) is
// the file name, the rest a parameter list in URL query form; a text that begins with "file:"
// is the file name whole. Of the parameters only `_foreign_keys` and its synonym `_fk` (which
// wins) count. Throws on a ";" or a malformed escape in a pair, or an unusable foreign-keys
// value. Pure; any thread.
ConnectionSettings parseConnectionString(std::string_view connectionString);

// Opens and sets up one connection for the connection string, for reading and writing (creating
// the file) or, with readOnly, for reading an existing file only; closes it again and throws
// when the open or one of its settings fails. Any thread.
sqlite3* openConnection(const std::string& connectionString, bool readOnly = false);

// SQLite's message for the last failure on `conn`, with the operating system's description
// where SQLite reports one.
std::string errorText(sqlite3* conn);

// Gives SQLite mutexes that spin briefly before they sleep (mutex.cpp). Only before SQLite
// initialises, on one thread; configureLibrary calls it.
void useSpinningMutexes();

inline constexpr size_t maxIdle = 2;
inline constexpr int busyTimeoutMs = 5000;  // every connection's setting, as opened

// The idle connections sit in maxIdle slots that a statement empties or fills with one atomic
// step, so that draws on many cores meet no lock of the pool's, neither when they take a
// connection nor when they give it back. A slot holds a connection or nothing.
struct Pool {
  std::string connectionString;
  bool readOnly = false;  // set by openReadOnly, before any connection
  std::atomic<sqlite3*> idle[maxIdle] = {};
  std::atomic<size_t> open{0};  // connections open now, in use or idle
  ~Pool();
};

// Throws the failure on `conn` as a std::runtime_error.
[[noreturn]] void throwError(sqlite3* conn);

// Whether this thread's statements are to wait for no lock: a wait here is costly
// (sys::waitHookSet). This thread only.
bool noWaitHere();

// `conn` found the database locked on a thread whose waits are costly: tells the thread
// (sys::aboutToWait), gives the connection busyTimeoutMs and returns true, and the caller runs
// the statement again; else (another failure, or a thread that may wait) false, and the caller
// throws. This thread only.
bool waitInstead(sqlite3* conn);

// A connection taken from the pool for one statement, handed back when the lease ends. On a
// thread whose waits are costly the lease sets the busy timeout to 0 and restores busyTimeoutMs
// at its end, so that an idle connection always has the setting it was opened with.
struct Lease {
  Pool& pool;
  sqlite3* conn;
  bool noWait;
  explicit Lease(Pool& p);
  ~Lease();
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
};

// What the pool holds; a snapshot only while no statement runs.
struct PoolCounts {
  size_t open = 0, idle = 0;
};
PoolCounts poolCounts(DB& db);
std::vector<sqlite3*> idleConnections(DB& db);

}  // namespace sql
