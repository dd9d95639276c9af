#include "sql/pool.h"

#include <cstdint>

#include "sys/sys.h"

namespace sql {

namespace {

// An idle slot's connection, with bit 0 set when its busy timeout is 0 (connections are
// allocated on word boundaries, so the bit is free).
sqlite3* marked(sqlite3* conn, bool zeroTimeout) {
  return reinterpret_cast<sqlite3*>(reinterpret_cast<uintptr_t>(conn) | (zeroTimeout ? 1 : 0));
}
sqlite3* unmarked(sqlite3* slotValue) {
  return reinterpret_cast<sqlite3*>(reinterpret_cast<uintptr_t>(slotValue) & ~uintptr_t(1));
}
bool zeroTimeoutMark(sqlite3* slotValue) {
  return (reinterpret_cast<uintptr_t>(slotValue) & 1) != 0;
}

}  // namespace

Pool::~Pool() {
  for (auto& slot : idle)
    if (sqlite3* conn = slot.load()) sqlite3_close_v2(unmarked(conn));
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
  bool zeroTimeout = false;
  for (auto& slot : pool.idle) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    sqlite3* taken = slot.exchange(nullptr, std::memory_order_acquire);
    if (!taken) continue;
    conn = unmarked(taken);
    zeroTimeout = zeroTimeoutMark(taken);
    break;
  }
  if (!conn) {
    pool.open.fetch_add(1, std::memory_order_relaxed);
    try {
      conn = openConnection(pool.connectionString, pool.readOnly);
    } catch (...) {
      pool.open.fetch_sub(1, std::memory_order_relaxed);
      throw;
    }
    // The set-up leaves 0 where waits are costly, unless it met a lock: it then waited, with
    // busyTimeoutMs, and the thread waits from then on.
    zeroTimeout = noWaitHere();
  }
  noWait = noWaitHere();  // after the set-up, which may have waited
  if (noWait != zeroTimeout) sqlite3_busy_timeout(conn, noWait ? 0 : busyTimeoutMs);
}

Lease::~Lease() {
  // A statement that met a lock on a thread whose waits are costly gave the connection
  // busyTimeoutMs (waitInstead), and the thread waits from then on.
  bool zeroTimeout = noWait && noWaitHere();
  sqlite3* value = marked(conn, zeroTimeout);
  for (auto& slot : pool.idle) {
    sqlite3* empty = nullptr;
    if (slot.compare_exchange_strong(empty, value, std::memory_order_release,
                                     std::memory_order_relaxed))
      return;
  }
  pool.open.fetch_sub(1, std::memory_order_relaxed);
  sqlite3_close_v2(conn);
}

std::vector<sqlite3*> idleConnections(DB& db) {
  std::vector<sqlite3*> conns;
  for (auto& slot : db.pool->idle)
    if (sqlite3* conn = slot.load()) conns.push_back(unmarked(conn));
  return conns;
}

PoolCounts poolCounts(DB& db) {
  return PoolCounts{db.pool->open.load(), idleConnections(db).size()};
}

}  // namespace sql
