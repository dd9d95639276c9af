// On a thread with a wait hook (a wait there is costly) a statement that meets another
// connection's lock calls the hook once, then waits as usual and runs once more; nothing it did
// is done twice.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "sql/pool.h"
#include "sql/sql.h"
#include "sys/sys.h"
#include "testkit.h"

namespace {

// The outside connection whose exclusive lock the statement meets; the hook lets it go, so that
// the statement's second run finds the database free.
struct Outside {
  sqlite3* conn = nullptr;
  int calls = 0;
  static void onBusy(void* self) {
    auto* o = static_cast<Outside*>(self);
    ++o->calls;
    sqlite3_exec(o->conn, "COMMIT", nullptr, nullptr, nullptr);
  }
};

int64_t busyTimeout(sql::DB& db) {
  int64_t ms = -1;
  sql::queryRow(db, "PRAGMA busy_timeout", {}, {&ms});
  return ms;
}

TEST(WaitHook, ALockCallsItOnceThenTheStatementRunsAgainAndWaits) {
  struct Case {
    std::string name;
    bool idleConnection;  // false: the statement needs a new connection, whose set-up meets it
    std::string statement;
  } cases[] = {
      {"a query on an idle connection", true, "SELECT count(*) FROM t"},
      {"a write on an idle connection", true, "INSERT INTO t VALUES (1)"},
      {"a query on a new connection", false, "SELECT count(*) FROM t"},
      {"a write on a new connection", false, "INSERT INTO t VALUES (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir dir;
    std::string file = dir / "t.db";
    sql::DB db = sql::open(file);
    sql::exec(db, "CREATE TABLE t (a)");
    if (!c.idleConnection) {
      for (sqlite3* conn : sql::idleConnections(db)) {
        db.pool->idle[0].store(nullptr);
        db.pool->idle[1].store(nullptr);
        sqlite3_close_v2(conn);
        db.pool->open.fetch_sub(1);
      }
    }
    ASSERT_EQ(sql::poolCounts(db).idle, c.idleConnection ? 1u : 0u);
    Outside o;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &o.conn, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(o.conn, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    {
      sys::setWaitHook({Outside::onBusy, &o});
      if (c.statement.starts_with("SELECT")) {
        int64_t n = -1;
        sql::queryRow(db, c.statement, {}, {&n});
        EXPECT_EQ(n, 0);
      } else {
        sql::exec(db, c.statement);
      }
      EXPECT_EQ(o.calls, 1);
      // The thread was told once: from now on it waits as usual, with no call.
      EXPECT_FALSE(sys::waitHookSet());
      EXPECT_EQ(busyTimeout(db), 5000);
      EXPECT_EQ(o.calls, 1);
    }
    EXPECT_EQ(busyTimeout(db), 5000);
    int64_t rows = -1;
    sql::queryRow(db, "SELECT count(*) FROM t", {}, {&rows});
    EXPECT_EQ(rows, c.statement.starts_with("INSERT") ? 1 : 0);  // written once
    sqlite3_close(o.conn);
  }
}

// A hook whose thread's statements meet no lock is never called, and they wait for none.
TEST(WaitHook, IsNotCalledWithoutALock) {
  testkit::TempDir dir;
  sql::DB db = sql::open(dir / "t.db");
  sql::exec(db, "CREATE TABLE t (a)");
  Outside o;
  sys::setWaitHook({Outside::onBusy, &o});
  sql::exec(db, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(busyTimeout(db), 0);
  EXPECT_TRUE(sys::waitHookSet());
  sys::setWaitHook({});
  EXPECT_EQ(o.calls, 0);
  EXPECT_EQ(busyTimeout(db), 5000);
}

}  // namespace
