// An outside process's hold on a service's database, for the black-box tests that link
// SQLite: BEGIN EXCLUSIVE from a connection of the test's own until release().
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace testkit {

struct DbLock {
  sqlite3* db = nullptr;
  explicit DbLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
  }
  void release() {
    if (!db) return;
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    db = nullptr;
  }
  ~DbLock() { release(); }
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
};

}  // namespace testkit
