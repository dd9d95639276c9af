/*
 * Checks the SQL layer from the connection string up to the pool and the mutexes, mostly through
 * the public calls and, where counts or handles matter, through the insides that pool.h opens.
 * Table-driven tests run many inputs through one call and compare the exact value or the exact
 * failure text, so a changed message breaks them. Tests that need a database make it in a
 * temporary directory of their own. Lock tests hold the file from a second connection and release
 * it from a helper thread after 200 ms, well inside the 5 s busy timeout, so the statement under
 * test has to wait and then succeed.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "sql/pool.h"
#include "sql/sql.h"
#include "sys/sys.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::failure;

// The fixed end of the message for a rejected boolean; a case puts the prefix and the decoded
// value in front of it.
const std::string badForeignKeys = ", expecting boolean value of '0 1 false true no yes off on'";

// Parsing is pure, so the paths here need not exist. The table pins precedence above all: the
// first value of a repeated key counts (`_fk=off&_fk=on` is false), `_fk` beats `_foreign_keys` in
// either order, and an empty value sets nothing. Values match in any letter case, keys only in
// their exact one.
TEST(ConnectionString, FileNameAndForeignKeys) {
  struct Case {
    std::string_view in;
    std::string fileName;
    std::optional<bool> fk;
  } cases[] = {
      {"/tmp/a.db?_foreign_keys=on", "/tmp/a.db", true},
      {"/tmp/a.db", "/tmp/a.db", std::nullopt},
      {"", "", std::nullopt},
      // A "?" at the start is part of the file name and nothing is read.
      {"?_foreign_keys=on", "?_foreign_keys=on", std::nullopt},
      // Only the first "?" cuts; the appended parameter then hides inside another key.
      {"/tmp/x?y?_foreign_keys=on", "/tmp/x", std::nullopt},
      {"/tmp/x?_fk=0&?_foreign_keys=on", "/tmp/x", false},
      {"file:/tmp/a.db?mode=rwc&_foreign_keys=on", "file:/tmp/a.db?mode=rwc&_foreign_keys=on",
       true},
      {"file:a.db", "file:a.db", std::nullopt},
      {"a?_fk=0&_foreign_keys=1", "a", false},
      {"a?_foreign_keys=1&_fk=0", "a", false},
      {"a?_foreign_keys=1&_fk=", "a", true},
      {"a?_foreign_keys=", "a", std::nullopt},
      {"a?_foreign_keys", "a", std::nullopt},
      {"a?_fk=off&_fk=on", "a", false},
      {"a?_foreign_keys=YES", "a", true},
      {"a?_foreign_keys=True", "a", true},
      {"a?_foreign_keys=oFf", "a", false},
      {"a?_foreign_keys=no", "a", false},
      {"a?_foreign_keys=%6Fn", "a", true},
      {"a?_foreign%5Fkeys=1", "a", true},
      {"a?&&_fk=1&", "a", true},
      {"a?_FK=1", "a", std::nullopt},
      {"a?x=%41&y=a+b", "a", std::nullopt},
  };
  // `/tmp/x?y?_foreign_keys=on` is cut at the first "?", which leaves one pair whose key is
  // `y?_foreign_keys`; that matches neither name, so the setting stays unset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    sql::ConnectionSettings s = sql::parseConnectionString(c.in);
    EXPECT_EQ(s.fileName, c.fileName);
    EXPECT_EQ(s.foreignKeys, c.fk);
  }
}

// The values quoted in the messages are decoded ones: `on+` becomes "on " with a space, which is
// not trimmed and so is no boolean, and `%31%31` becomes 11. Broken pairs are quoted raw instead.
// A broken pair also fails a string whose earlier `_foreign_keys=on` was good, because values are
// applied only after the whole list has been read.
TEST(ConnectionString, Failures) {
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"a?_foreign_keys=maybe", "Invalid _foreign_keys: maybe" + badForeignKeys},
      {"a?_foreign_keys=maybe&_foreign_keys=on", "Invalid _foreign_keys: maybe" + badForeignKeys},
      {"a?_fk=2&_foreign_keys=1", "Invalid _foreign_keys: 2" + badForeignKeys},
      {"a?_foreign_keys=on+", "Invalid _foreign_keys: on " + badForeignKeys},
      {"a?_fk=%31%31", "Invalid _foreign_keys: 11" + badForeignKeys},
      {"file:a.db?_fk=y", "Invalid _foreign_keys: y" + badForeignKeys},
      {"a?x=1;y=2", "invalid connection string parameter \"x=1;y=2\": ';' is not a separator"},
      {"a?_foreign_keys=on&x=1;y=2",
       "invalid connection string parameter \"x=1;y=2\": ';' is not a separator"},
      {"a?x=%zz", "invalid connection string parameter \"x=%zz\": malformed percent escape"},
      {"a?x=%4", "invalid connection string parameter \"x=%4\": malformed percent escape"},
      {"a?%=1&_fk=1", "invalid connection string parameter \"%=1\": malformed percent escape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(failure([&] { sql::parseConnectionString(c.in); }), c.want);
  }
}

// Reads a setting through the pool, thus from a connection that had the full set-up. With
// statements run one after another this is the same idle connection each time.
int64_t pragma(sql::DB& db, std::string_view name) {
  int64_t v = -1;
  sql::queryRow(db, "PRAGMA " + std::string(name), {}, {&v});
  return v;
}

// Reads the settings back from SQLite instead of trusting that the set-up statements ran. The
// third case gives no parameter, so no foreign-keys statement is sent and SQLite's own default
// shows.
TEST(Connection, SettingsOfEveryConnection) {
  testkit::TempDir dir;
  struct Case {
    std::string suffix;
    int64_t foreignKeys;
  } cases[] = {{"?_foreign_keys=on", 1}, {"?_fk=no", 0}, {"", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suffix);
    std::string file = dir / "settings.db";
    sql::DB db = sql::open(file + c.suffix);
    EXPECT_FALSE(fs::exists(file)) << "opening the handle must not touch the file";
    EXPECT_EQ(sql::poolCounts(db).open, 0u);
    // This first statement makes the first connection, and with it the file.
    EXPECT_EQ(pragma(db, "busy_timeout"), 5000);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(pragma(db, "foreign_keys"), c.foreignKeys);
    EXPECT_EQ(pragma(db, "synchronous"), 1);  // NORMAL
    std::string mode;
    sql::queryRow(db, "PRAGMA locking_mode", {}, {&mode});
    EXPECT_EQ(mode, "normal");
    std::string journal;
    // The set-up sends no journal_mode statement, so this pins SQLite's default, the rollback
    // journal.
    sql::queryRow(db, "PRAGMA journal_mode", {}, {&journal});
    EXPECT_EQ(journal, "delete");
    // The next case uses the same path and expects no file there before its first statement.
    fs::remove(file);
  }
}

// The handle itself opens without complaint in these cases; the failure appears at the first
// statement, when the pool needs a connection.
TEST(Connection, OpenFailures) {
  testkit::TempDir dir;
  // SQLite does not read the header when it opens a file, so junk content is noticed only once a
  // statement reads the database.
  std::ofstream(dir / "junk.db") << std::string(4096, 'x');
  fs::create_directory(dir / "adir");
  struct Case {
    std::string connectionString, want;
  } cases[] = {
      {dir / "missing/x.db?_foreign_keys=on",
       "unable to open database file: no such file or directory"},
      {dir / "junk.db?_foreign_keys=on", "file is not a database"},
      {dir / "adir", "unable to open database file: is a directory"},
      {dir / "x.db?_foreign_keys=maybe", "Invalid _foreign_keys: maybe" + badForeignKeys},
      {dir / "x.db?a=1;b", "invalid connection string parameter \"a=1;b\": ';' is not a separator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectionString);
    sql::DB db = sql::open(c.connectionString);
    EXPECT_EQ(failure([&] { sql::exec(db, "CREATE TABLE IF NOT EXISTS t (a)"); }), c.want);
    // A connection that fails in its set-up is taken off the open count again, and one that fails
    // later goes back to a slot. Either way nothing stays counted as in use.
    EXPECT_EQ(sql::poolCounts(db).open, sql::poolCounts(db).idle);
  }
  EXPECT_FALSE(fs::exists(dir / "x.db")) << "a bad parameter must fail before the file is made";
}

TEST(Statements, TextParametersAndTheirFailures) {
  testkit::TempDir dir;
  sql::DB db = sql::open(dir / "t.db");
  sql::exec(db, "CREATE TABLE t (a TEXT PRIMARY KEY, b)");
  sql::exec(db, "INSERT INTO t (a, b) VALUES (?, ?)", {"", "x"});
  // The conflict proves that "" was stored as a text: SQLite treats NULLs as distinct in such a
  // key, so two NULLs would both go in and nothing would be ignored.
  sql::exec(db, "INSERT OR IGNORE INTO t (a, b) VALUES (?, ?)", {"", "y"});
  std::string type, b;
  sql::queryRow(db, "SELECT typeof(a), b FROM t WHERE a = ?", {""}, {&type, &b});
  EXPECT_EQ(type, "text");
  EXPECT_EQ(b, "x");
  // The parameter lists live as long as `cases`, because initialising the array directly from
  // braces extends the life of their backing arrays.
  struct Case {
    std::string_view statement;
    std::initializer_list<std::string_view> params;
    std::string want;
  } cases[] = {
      {"INSERT INTO t (a, b) VALUES (?, ?)", {"", "z"}, "UNIQUE constraint failed: t.a"},
      {"INSERT INTO t (a, b) VALUES (?, ?)",
       {"only"},
       "sql: statement takes 2 parameters, 1 given"},
      {"INSERT INTO t (a, c) VALUES (?, ?)", {"p", "q"}, "table t has no column named c"},
      {"SELEKT 1", {}, "near \"SELEKT\": syntax error"},
  };
  // The parameter count is checked by this layer, as the "sql: " prefix shows; SQLite itself would
  // take an unbound parameter as NULL. The cases share one handle, so each also shows that the
  // failure before it left the pool usable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(failure([&] { sql::exec(db, c.statement, c.params); }), c.want);
  }
}

TEST(Statements, ReadingColumns) {
  testkit::TempDir dir;
  sql::DB db = sql::open(dir / "r.db");
  // One string holds either outcome: "=" before a value keeps an empty text ("=") apart from a
  // failure message. The integer cases cover the smallest int64, a single leading sign, and a BLOB
  // whose bytes 0x31 0x32 read as "12"; spaces, a second sign and fractions are refused.
  struct Case {
    std::string_view query;
    bool intoInt;
    std::string want;  // "=value" or the failure
  } cases[] = {
      {"SELECT 'apple'", false, "=apple"},
      {"SELECT ''", false, "="},
      {"SELECT x'6869'", false, "=hi"},
      {"SELECT 12", false, "=12"},
      {"SELECT NULL AS img", false,
       R"(sql: Scan error on column index 0, name "img": converting NULL to string is unsupported)"},
      {"SELECT 1400", true, "=1400"},
      {"SELECT -9223372036854775808", true, "=-9223372036854775808"},
      {"SELECT '12'", true, "=12"},
      {"SELECT '+12'", true, "=12"},
      {"SELECT '-12'", true, "=-12"},
      {"SELECT x'3132'", true, "=12"},
      {"SELECT NULL AS elo", true,
       R"(sql: Scan error on column index 0, name "elo": converting NULL to int is unsupported)"},
      {"SELECT 'high' AS elo", true,
       R"(sql: Scan error on column index 0, name "elo": cannot convert stored value "high" to int64: not a base-10 whole number)"},
      {"SELECT ' 12' AS elo", true,
       R"(sql: Scan error on column index 0, name "elo": cannot convert stored value " 12" to int64: not a base-10 whole number)"},
      {"SELECT '+-1' AS elo", true,
       R"(sql: Scan error on column index 0, name "elo": cannot convert stored value "+-1" to int64: not a base-10 whole number)"},
      {"SELECT 1400.5 AS elo", true,
       R"(sql: Scan error on column index 0, name "elo": cannot convert stored value "1400.5" to int64: not a base-10 whole number)"},
      {"SELECT '99999999999999999999' AS elo", true,
       R"(sql: Scan error on column index 0, name "elo": cannot convert stored value "99999999999999999999" to int64: out of range)"},
      {R"(SELECT 'a"b' AS "we""ird")", true,
       R"(sql: Scan error on column index 0, name "we\"ird": cannot convert stored value "a\"b" to int64: not a base-10 whole number)"},
      {"SELECT 1 WHERE 0", false, "sql: no rows in result set"},
      {"SELECT 1, 2", false, "sql: query gives 2 columns, 1 destinations given"},
      {"SELECT * FROM nowhere", false, "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::string text;
    int64_t number = 0;
    std::string got = failure([&] {
      if (c.intoInt) {
        sql::queryRow(db, c.query, {}, {&number});
      } else {
        sql::queryRow(db, c.query, {}, {&text});
      }
    });
    // failure() gives "(no failure)" when nothing was thrown; only then does the destination hold
    // a result worth comparing.
    if (got == "(no failure)") got = "=" + (c.intoInt ? std::to_string(number) : text);
    EXPECT_EQ(got, c.want);
  }
  // The first column that cannot be read is the one reported.
  std::string a, b;
  int64_t n = 0;
  // Columns 1 and 2 are both NULL here, and the message must name index 1 and the text
  // destination, not the int64 one.
  EXPECT_EQ(
      failure([&] {
        sql::queryRow(db, "SELECT 'a', NULL AS img, NULL", {}, {&a, &b, &n});
      }),
      R"(sql: Scan error on column index 1, name "img": converting NULL to string is unsupported)");
}

TEST(Statements, ReadingOneColumnOfEveryRow) {
  testkit::TempDir dir;
  sql::DB db = sql::open(dir / "c.db");
  sql::exec(db, "CREATE TABLE t (a, n)");
  for (auto [a, n] : {std::pair{"pear", "1"}, {"", "2"}, {"apple", "3"}})
    sql::exec(db, "INSERT INTO t VALUES (?, ?)", {a, n});
  // These rows hold the integers 4 and 5, while the loop above bound its numbers as texts and the
  // column has no type to convert them. SQLite sorts numbers before texts, so ORDER BY n starts
  // with the rows of 4 and 5, and the NULL comes second.
  sql::exec(db, "INSERT INTO t VALUES (x'FF00', 4), (NULL, 5)");
  // The BLOB is expected with an explicit length of 2, because its second byte is zero and would
  // end a C string.
  struct Case {
    std::string_view query;
    std::vector<std::string> want;
    std::string failure;
  } cases[] = {
      {"SELECT a FROM t WHERE a IS NOT NULL ORDER BY rowid",
       {"pear", "", "apple", {"\xFF\0", 2}},
       ""},
      {"SELECT n FROM t ORDER BY rowid DESC LIMIT 2", {"5", "4"}, ""},
      {"SELECT a FROM t WHERE 0", {}, ""},
      {"SELECT a FROM t ORDER BY n",
       {},
       R"(sql: Scan error on column index 0, name "a": converting NULL to string is unsupported)"},
      {"SELECT a, n FROM t", {}, "sql: query gives 2 columns, 1 destinations given"},
      {"SELECT a FROM nowhere", {}, "no such table: nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> got;
    EXPECT_EQ(failure([&] { got = sql::queryColumn(db, c.query); }),
              c.failure.empty() ? "(no failure)" : c.failure);
    // When the call throws, `got` is never assigned, so there is nothing to compare.
    if (c.failure.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
  EXPECT_EQ(sql::queryColumn(db, "SELECT n FROM t WHERE a = ?", {"apple"}),
            std::vector<std::string>{"3"});
  EXPECT_EQ(sql::poolCounts(db).open, 1u);  // the failures handed their connection back too
}

// A reader's handle never makes the file, never writes, sees what writers change, waits out a
// writer's lock and, between its statements, holds none that a writer would meet.
TEST(ReadOnly, ReadsWhatIsThereAndLocksNothing) {
  testkit::TempDir dir;
  std::string file = dir / "ro.db";
  // Opening the handle succeeds although the file is missing; the error waits for the first
  // statement. Read-only access leaves out SQLITE_OPEN_CREATE, so no empty database appears
  // either.
  sql::DB missing = sql::openReadOnly(file + "?_foreign_keys=on");
  EXPECT_EQ(failure([&] { sql::queryColumn(missing, "SELECT 1"); }),
            "unable to open database file: no such file or directory");
  EXPECT_FALSE(fs::exists(file));

  sql::DB writer = sql::open(file);
  sql::exec(writer, "CREATE TABLE t (a)");
  sql::exec(writer, "INSERT INTO t VALUES ('one')");
  sql::DB reader = sql::openReadOnly(file + "?_foreign_keys=on");
  EXPECT_EQ(sql::queryColumn(reader, "SELECT a FROM t"), std::vector<std::string>{"one"});
  EXPECT_EQ(failure([&] { sql::exec(reader, "INSERT INTO t VALUES ('two')"); }),
            "attempt to write a readonly database");
  // The read-only connection goes through the same set-up as a writing one.
  EXPECT_EQ(pragma(reader, "busy_timeout"), 5000);

  // The reader's idle connection stands in no writer's way: a write that waits for nothing
  // goes through, and the reader's next statement sees it.
  int told = 0;
  // With a hook set, the writer's busy timeout is 0 and any lock it meets is reported to the hook
  // before the retry. A lock left behind by the idle reader would therefore raise `told` instead
  // of being waited out unseen.
  sys::setWaitHook({[](void* n) { ++*static_cast<int*>(n); }, &told});
  sql::exec(writer, "INSERT INTO t VALUES ('two')");
  // The hook is removed before the reads below, so that they wait with the ordinary busy timeout.
  sys::setWaitHook({});
  EXPECT_EQ(told, 0);
  EXPECT_EQ(sql::queryColumn(reader, "SELECT a FROM t ORDER BY a"),
            (std::vector<std::string>{"one", "two"}));

  // A writer's lock is waited out rather than failed on.
  sqlite3* outside = nullptr;
  // This connection is opened directly, outside the pool, so that it can hold a transaction open
  // across calls; the pool's statements run in autocommit mode.
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &outside, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "BEGIN EXCLUSIVE; INSERT INTO t VALUES ('three')", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  // From here until the join only the helper thread uses `outside`.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    sqlite3_exec(outside, "COMMIT", nullptr, nullptr, nullptr);
  });
  // A count of 3 shows that the reader waited for the commit: before it the table held two rows,
  // and the exclusive lock kept readers out.
  EXPECT_EQ(sql::queryColumn(reader, "SELECT count(*) FROM t"), std::vector<std::string>{"3"});
  release.join();
  sqlite3_close(outside);
}

TEST(Pool, OpensOnDemandWithoutLimitAndKeepsTwoIdle) {
  testkit::TempDir dir;
  sql::DB db = sql::open(dir / "p.db");
  {
    // A Lease can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<sql::Lease>> leases;
    for (int i = 0; i < 5; ++i) leases.push_back(std::make_unique<sql::Lease>(*db.pool));
    EXPECT_EQ(sql::poolCounts(db).open, 5u);
    EXPECT_EQ(sql::poolCounts(db).idle, 0u);
  }
  // The first two leases to end fill the two slots; the other three find no empty slot and close
  // their connections, so 5 open become 2.
  EXPECT_EQ(sql::poolCounts(db).open, 2u);
  EXPECT_EQ(sql::poolCounts(db).idle, 2u);
  std::vector<sqlite3*> idle = sql::idleConnections(db);
  {
    // Both leases must take the idle handles, which leaves the open count at 2; the third lease
    // below finds the slots empty and opens a new connection.
    sql::Lease a(*db.pool), b(*db.pool);
    EXPECT_NE(std::find(idle.begin(), idle.end(), a.conn), idle.end());
    EXPECT_NE(std::find(idle.begin(), idle.end(), b.conn), idle.end());
    EXPECT_EQ(sql::poolCounts(db).open, 2u);
    sql::Lease c(*db.pool);
    EXPECT_EQ(sql::poolCounts(db).open, 3u);
  }
  // Statements hand their connection back, failing or not.
  EXPECT_THROW(sql::exec(db, "SELEKT"), std::runtime_error);
  sql::exec(db, "CREATE TABLE t (a)");
  // Of the three leases above one found the slots full and closed its connection, and the two
  // statements since then each borrowed an idle one and gave it back.
  EXPECT_EQ(sql::poolCounts(db).open, 2u);
  EXPECT_EQ(sql::poolCounts(db).idle, 2u);
}

// A statement that meets another process's lock waits for it to go.
TEST(Pool, AStatementWaitsOutAnotherProcesssLock) {
  testkit::TempDir dir;
  std::string file = dir / "lock.db";
  sql::DB db = sql::open(file);
  sql::exec(db, "CREATE TABLE t (a)");
  testkit::DatabaseLock outside(file);  // another connection: SQLite's locks are the file's
  // An ASSERT returns from the test at once, so it stands before the thread starts: destroying a
  // std::thread that was not joined ends the program.
  ASSERT_TRUE(outside.held) << outside.error;
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    outside.release();
  });
  int64_t n = -1;
  // No wait hook is set in this test, so the connection keeps its 5 s timeout and SQLite does the
  // waiting itself.
  sql::queryRow(db, "SELECT count(*) FROM t", {}, {&n});
  EXPECT_EQ(n, 0);
  release.join();
}

// Many threads at once take and give back connections through the two idle slots: every
// statement sees its own parameter and the pool ends with its connections all idle, at most two.
TEST(Pool, StatementsOnManyThreadsAtOnce) {
  testkit::TempDir dir;
  sql::DB db = sql::open(dir / "many.db");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads compete for two slots, so connections are opened, reused and closed while others
  // run.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The numbers never repeat, since i stays below 1000: thread 3 at step 7 asks for 3007. A
        // result that leaked from another thread's statement would show as a mismatch.
        std::string want = std::to_string(t * 1000 + i), got;
        sql::queryRow(db, "SELECT ?", {want}, {&got});
        if (got != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  sql::PoolCounts counts = sql::poolCounts(db);
  // The last lease to end either fills an empty slot or finds both full, so at least one
  // connection is idle.
  EXPECT_GE(counts.idle, 1u);
  EXPECT_LE(counts.idle, sql::maxIdle);
  EXPECT_EQ(counts.open, counts.idle);
}

// The mutexes this layer gives SQLite, through SQLite's own mutex calls: a fast mutex and a
// static one exclude other threads, a recursive one lets its holder in again, and a counter
// kept under a fast mutex by several threads loses no step.
TEST(Mutexes, KeepTheirKindsAndExclude) {
  // The mutex methods must be installed before SQLite initialises. If an earlier test in the
  // process has already done so, this call does nothing.
  sql::configureLibrary();
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  // Tries the mutex from a fresh thread, because a recursive mutex would let its own holder in.
  // The thread that got it also releases it, and the join makes `rc` readable afterwards.
  auto tryElsewhere = [](sqlite3_mutex* m) {
    int rc = SQLITE_ERROR;
    std::thread([&] {
      rc = sqlite3_mutex_try(m);
      if (rc == SQLITE_OK) sqlite3_mutex_leave(m);
    }).join();
    return rc;
  };
  sqlite3_mutex* fast = sqlite3_mutex_alloc(SQLITE_MUTEX_FAST);
  sqlite3_mutex* recursive = sqlite3_mutex_alloc(SQLITE_MUTEX_RECURSIVE);
  sqlite3_mutex* prng = sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_PRNG);
  ASSERT_TRUE(fast && recursive && prng);
  // Static mutexes come from one array indexed by kind: PRNG is 5 and lands in entry 5 - 2 = 3,
  // VFS3 is 13 and lands in entry 11. Asking again gives the same mutex.
  EXPECT_EQ(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_PRNG), prng);
  EXPECT_NE(sqlite3_mutex_alloc(SQLITE_MUTEX_STATIC_VFS3), prng);
  for (sqlite3_mutex* m : {fast, prng}) {
    sqlite3_mutex_enter(m);
    EXPECT_EQ(tryElsewhere(m), SQLITE_BUSY);
    sqlite3_mutex_leave(m);
    EXPECT_EQ(tryElsewhere(m), SQLITE_OK);
  }
  sqlite3_mutex_enter(recursive);
  // This second entry brings the depth to 2, so one leave still keeps other threads out and only
  // the second one frees the mutex.
  EXPECT_EQ(sqlite3_mutex_try(recursive), SQLITE_OK);
  sqlite3_mutex_leave(recursive);
  EXPECT_EQ(tryElsewhere(recursive), SQLITE_BUSY);
  sqlite3_mutex_leave(recursive);
  EXPECT_EQ(tryElsewhere(recursive), SQLITE_OK);

  // A plain long on purpose: the read and the write are separate steps, so two threads inside at
  // once could lose an increment and the sum would fall short of 120000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        sqlite3_mutex_enter(fast);
        counter = counter + 1;
        sqlite3_mutex_leave(fast);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 6 * 20000);
  // Only the two allocated mutexes are freed. `prng` points into the static array, and mutexFree
  // would delete memory that never came from new.
  sqlite3_mutex_free(fast);
  sqlite3_mutex_free(recursive);
}

}  // namespace
