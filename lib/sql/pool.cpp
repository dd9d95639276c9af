#include "sql/pool.h"

#include "sys/sys.h"

namespace sql {

Pool::~Pool() {
  for (auto& slot : idle)
    if (sqlite3* conn = slot.load()) sqlite3_close_v2(conn);
}

void configureLibrary() {
  // SQLite's memory statistics put one process-wide mutex around every allocation it makes;
  // with page requests on many threads that mutex, not the queries, bounds the throughput.
  // Nothing here reads the statistics. Both settings only take before SQLite initialises,
  // which the first connection does, and opening a handle comes first at start-up.
  static const bool done = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    useSpinningMutexes();
    return true;
  }();
  (void)done;
}

DB open(std::string connectionString) {
  configureLibrary();
  auto pool = std::make_shared<Pool>();
  pool->connectionString = std::move(connectionString);
  return DB{std::move(pool)};
}

DB openReadOnly(std::string connectionString) {
  DB db = open(std::move(connectionString));
  db.pool->readOnly = true;
  return db;
}

bool noWaitHere() {
  return sys::waitHookSet();
}

bool waitInstead(sqlite3* conn) {
  if ((sqlite3_extended_errcode(conn) & 0xFF) != SQLITE_BUSY || !sys::waitHookSet()) return false;
  sys::aboutToWait();
  sqlite3_busy_timeout(conn, busyTimeoutMs);
  return true;
}

Lease::Lease(Pool& p) : pool(p), conn(nullptr), noWait(false) {
  for (auto& slot : pool.idle) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    conn = slot.exchange(nullptr, std::memory_order_acquire);
    if (conn) break;
  }
  if (!conn) {
    pool.open.fetch_add(1, std::memory_order_relaxed);
    try {
      conn = openConnection(pool.connectionString, pool.readOnly);
    } catch (...) {
      pool.open.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
  }
  noWait = noWaitHere();  // after the set-up, which may have waited
  if (noWait) sqlite3_busy_timeout(conn, 0);
}

Lease::~Lease() {
  if (noWait) sqlite3_busy_timeout(conn, busyTimeoutMs);
  for (auto& slot : pool.idle) {
    sqlite3* empty = nullptr;
    if (slot.compare_exchange_strong(empty, conn, std::memory_order_release,
                                     std::memory_order_relaxed))
      return;
  }
  pool.open.fetch_sub(1, std::memory_order_relaxed);
  sqlite3_close_v2(conn);
}

std::vector<sqlite3*> idleConnections(DB& db) {
  std::vector<sqlite3*> conns;
  for (auto& slot : db.pool->idle)
    if (sqlite3* conn = slot.load()) conns.push_back(conn);
  return conns;
}

PoolCounts poolCounts(DB& db) {
  return PoolCounts{db.pool->open.load(), idleConnections(db).size()};
}

}  // namespace sql
