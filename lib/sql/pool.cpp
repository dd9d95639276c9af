#include "sql/pool.h"

namespace sql {

Pool::~Pool() {
  for (sqlite3* conn : idle) sqlite3_close_v2(conn);
}

DB open(std::string connectionString) {
  // SQLite's memory statistics put one process-wide mutex around every allocation it makes;
  // with page requests on many threads that mutex, not the queries, bounds the throughput.
  // Nothing here reads the statistics. The setting only takes before SQLite initialises,
  // which the first connection does, and opening a handle comes first at start-up.
  static const int noMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)noMemoryStatistics;
  auto pool = std::make_shared<Pool>();
  pool->connectionString = std::move(connectionString);
  return DB{std::move(pool)};
}

namespace {
thread_local bool noWaitHere = false;
}  // namespace

NoWait::NoWait() : previous(noWaitHere) {
  noWaitHere = true;
}

NoWait::~NoWait() {
  noWaitHere = previous;
}

Lease::Lease(Pool& p) : pool(p), conn(nullptr), noWait(noWaitHere) {
  bool fresh = false;
  {
    std::lock_guard guard(pool.lock);
    if (!pool.idle.empty()) {
      conn = pool.idle.back();
      pool.idle.pop_back();
    } else {
      ++pool.open;
      fresh = true;
    }
  }
  // Opening takes file I/O: do it outside the lock so that other statements go on meanwhile.
  if (fresh) {
    try {
      conn = openConnection(pool.connectionString);
    } catch (...) {
      std::lock_guard guard(pool.lock);
      --pool.open;
      throw;
    }
  }
  if (noWait) sqlite3_busy_timeout(conn, 0);
}

Lease::~Lease() {
  if (noWait) sqlite3_busy_timeout(conn, busyTimeoutMs);
  {
    std::lock_guard guard(pool.lock);
    if (pool.idle.size() < maxIdle) {
      pool.idle.push_back(conn);
      return;
    }
    --pool.open;
  }
  sqlite3_close_v2(conn);
}

PoolCounts poolCounts(DB& db) {
  std::lock_guard guard(db.pool->lock);
  return PoolCounts{db.pool->open, db.pool->idle.size()};
}

}  // namespace sql
