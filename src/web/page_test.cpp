// The page's draws, as the store sees them: every statement traced on the connection it runs on.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "sql/pool.h"
#include "store/store.h"
#include "testkit.h"
#include "web/page.h"

namespace {

// One statement as it started: its text and what the pool held at that moment.
struct Ran {
  std::string text;
  sqlite3* conn;
  std::set<sqlite3*> idle;  // the connections idle in the pool as it started
};

struct Tracer {
  sql::DB* db = nullptr;
  std::vector<Ran> ran;
  // Fills every empty idle slot with a fresh connection at each statement, so that a connection
  // given back at the end of a statement finds no room and is closed: the next statement then
  // runs on one of these, never on a connection kept across statements.
  bool refill = false;
  std::vector<sqlite3*> opened;

  void watch(sqlite3* conn) { sqlite3_trace_v2(conn, SQLITE_TRACE_STMT, onStatement, this); }

  static int onStatement(unsigned, void* self, void* stmt, void*) {
    auto* t = static_cast<Tracer*>(self);
    sqlite3_stmt* s = static_cast<sqlite3_stmt*>(stmt);
    if (t->refill) {
      for (auto& slot : t->db->pool->idle) {
        if (slot.load()) continue;
        sqlite3* fresh = sql::openConnection(t->db->pool->connectionString);
        t->watch(fresh);
        t->db->pool->open.fetch_add(1);
        sqlite3* empty = nullptr;
        if (!slot.compare_exchange_strong(empty, fresh)) {
          t->db->pool->open.fetch_sub(1);
          sqlite3_close_v2(fresh);
        }
      }
    }
    std::vector<sqlite3*> idle = sql::idleConnections(*t->db);
    t->ran.push_back({sqlite3_sql(s), sqlite3_db_handle(s), {idle.begin(), idle.end()}});
    return 0;
  }
};

bool isDraw(const Ran& r) {
  return r.text.find("ORDER BY RANDOM()") != std::string::npos;
}
bool isCheck(const Ran& r) {
  return r.text.find("EXISTS") != std::string::npos;
}

struct Store {
  testkit::TempDir dir;
  sql::DB db = sql::open(dir / "fruits.db");
  Tracer tracer;
  explicit Store(const std::vector<std::string>& names) {
    sql::exec(db,
              "CREATE TABLE fruits (name TEXT PRIMARY KEY, img TEXT, elo INTEGER DEFAULT 1400)");
    for (const std::string& n : names)
      sql::exec(db, "INSERT INTO fruits (name, img) VALUES (?, ?)", {n, n + ".png"});
    tracer.db = &db;
    for (sqlite3* conn : sql::idleConnections(db)) tracer.watch(conn);
  }
};

// With two fruits the second draw gives the first fruit again half of the time: about three
// draws a page and no name check, however many pages (16 repeats in a row come once in 65,536
// pages; any that come are checked by rule, never counted against it).
TEST(VoteDraws, TwoFruitsTakeAboutThreeQueriesAPage) {
  Store store({"apple", "pear"});
  constexpr int pages = 2000;
  size_t draws = 0, checks = 0, longRuns = 0;
  for (int p = 0; p < pages; ++p) {
    store.tracer.ran.clear();
    Fruit one, two;
    drawContestants(store.db, one, two);
    EXPECT_NE(one.Name, two.Name);
    size_t pageDraws = 0;
    for (const Ran& r : store.tracer.ran) {
      pageDraws += isDraw(r);
      checks += isCheck(r);
    }
    draws += pageDraws;
    longRuns += (pageDraws - 2) / repeatsBeforeCheck;  // repeats are the draws past the two
  }
  EXPECT_EQ(checks, longRuns);
  double perPage = static_cast<double>(draws + checks) / pages;
  // The draws of the second fruit are geometric with p = 1/2: mean 2, deviation sqrt(2) per
  // page, so the mean over 2000 pages lies within 0.3 of 3 but for a chance below 1e-10.
  EXPECT_GT(perPage, 2.7);
  EXPECT_LT(perPage, 3.3);
}

// With a single fruit the page asks whether another name exists after each long run of
// repeats, learns that none does and fails after exactly that run.
TEST(VoteDraws, OneFruitFailsAfterOneLongRunAndOneCheck) {
  Store store({"apple"});
  Fruit one, two;
  EXPECT_EQ(testkit::failure([&] { drawContestants(store.db, one, two); }),
            "the vote page needs at least two fruits with different names");
  const std::vector<Ran>& ran = store.tracer.ran;
  ASSERT_EQ(ran.size(), 2u + repeatsBeforeCheck);  // the first, the second, its redraws, a check
  for (size_t i = 0; i + 1 < ran.size(); ++i) EXPECT_TRUE(isDraw(ran[i])) << i;
  EXPECT_TRUE(isCheck(ran.back()));
}

// Each draw takes its connection from the pool and gives it back when its statement is done:
// a connection put into the pool while one draw runs serves the next draw, while a connection
// held from draw to draw would run it itself.
TEST(VoteDraws, EachDrawTakesAndGivesBackItsOwnConnection) {
  Store store({"apple", "pear", "plum"});
  store.tracer.refill = true;
  for (int p = 0; p < 20; ++p) {
    store.tracer.ran.clear();
    Fruit one, two;
    drawContestants(store.db, one, two);
    const std::vector<Ran>& ran = store.tracer.ran;
    ASSERT_GE(ran.size(), 2u);
    for (size_t i = 1; i < ran.size(); ++i) {
      EXPECT_NE(ran[i].conn, ran[i - 1].conn) << "page " << p << ", statement " << i;
      EXPECT_TRUE(ran[i - 1].idle.count(ran[i].conn)) << "page " << p << ", statement " << i;
    }
  }
}

}  // namespace
