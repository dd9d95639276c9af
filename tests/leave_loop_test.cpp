// A page that starts on an event loop and must wait leaves the loop where it stands, as one task
// per connection would simply block there: what it logged and answered so far is out at once,
// and nothing it did is done again. Seen from outside: the log as it is written, the answers,
// the database's locks, the service's CPU time.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

// Only a hang should ever reach it, in a sanitizer build on a busy machine too.
int answerMs() {
  return 60000 * testkit::timeScale();
}

std::string pageRequest(const std::string& choice) {
  return "GET /?contestant=" + choice + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

size_t countLines(const std::string& log, const std::string& message) {
  size_t n = 0;
  for (const std::string& line : testkit::lines(log))
    if (testkit::isLogLine(line, "*", message)) ++n;
  return n;
}

// Waits until `ok()` holds, or the time-out (only a hang reaches it); its last answer.
template <typename F>
bool waitUntil(F ok, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return ok();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// An outside process's connection to the service's database.
struct Outside {
  sqlite3* db = nullptr;
  explicit Outside(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 60000);
  }
  ~Outside() {
    if (db) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  void run(const std::string& sql) {
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
  }
};

// Adds `n` fruits, so that each draw (a scan with a random number per row) takes a while.
void addFruits(const std::string& dbPath, int n) {
  Outside o(dbPath);
  o.run("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
        std::to_string(n) +
        ") INSERT INTO fruits (name, img) SELECT 'fruit' || i, 'img' || i FROM k");
}

// Whether process `pid` holds a lock on the file (SQLite's locks are POSIX record locks).
bool holdsLock(pid_t pid, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  std::ifstream locks("/proc/locks");
  std::string line;
  std::string who = " " + std::to_string(pid) + " ";
  std::ostringstream inode;
  inode << ":" << st.st_ino << " ";
  while (std::getline(locks, line))
    if (line.find(who) != std::string::npos && line.find(inode.str()) != std::string::npos)
      return true;
  return false;
}

// The CPU time the process has used so far, in clock ticks.
long cpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stol(f);
    if (i == 15) stime = std::stol(f);
  }
  return utime + stime;
}

testkit::Response page(const std::string& socket, const std::string& choice) {
  int fd = testkit::connectUnix(socket);
  EXPECT_GE(fd, 0);
  testkit::sendAll(fd, pageRequest(choice));
  testkit::Response r = testkit::readResponse(fd, false, answerMs());
  close(fd);
  return r;
}

// Another process locks the database while a page is in its first draw: the second draw waits
// for the lock and the page goes on. The first fruit is drawn once, so the page costs the CPU
// of two draws, as a page that met no lock does, not of three.
TEST(LeavingTheLoop, ALockBetweenTheDrawsCostsNoExtraDraw) {
  testkit::Service s;
  s.start();
  addFruits(s.db, 400000);
  page(s.socket, "warm");
  long before = cpuTicks(s.proc.pid);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(page(s.socket, "plain").status, 200);
  double plain = (cpuTicks(s.proc.pid) - before) / 2.0;

  long start = cpuTicks(s.proc.pid);
  int fd = testkit::connectUnix(s.socket);
  ASSERT_GE(fd, 0);
  testkit::sendAll(fd, pageRequest("locked"));
  // The first draw holds its read lock: an exclusive lock asked for now waits for that draw to
  // end and keeps the second draw from starting.
  ASSERT_TRUE(waitUntil([&] { return holdsLock(s.proc.pid, s.db); }, answerMs()));
  Outside lock(s.db);
  lock.run("BEGIN EXCLUSIVE");
  std::this_thread::sleep_for(100ms);  // the page meets the lock meanwhile (no bound: a wait)
  lock.run("COMMIT");
  testkit::Response r = testkit::readResponse(fd, false, answerMs());
  close(fd);
  double locked = cpuTicks(s.proc.pid) - start;
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("fruit"), std::string::npos) << r.body;
  // Two draws against three: the margin is far above the draws' spread.
  EXPECT_LT(locked, plain * 1.25) << "plain page " << plain << " ticks, locked " << locked;
  EXPECT_GT(plain, 4) << "draws too fast to tell on this machine";
  std::string log = s.log();
  EXPECT_EQ(countLines(log, "contestants: locked"), 1u) << log;
  EXPECT_EQ(log.find("http: panic"), std::string::npos) << log;
}

// Pages on a single loop meet a database that another process holds: each leaves the loop, the
// ones that find an idle connection at their draw and the ones that need a new connection,
// whose set-up waits for the lock too. Every page's lines are in the log while the lock is
// still held, and every page answers once it goes.
TEST(LeavingTheLoop, PagesOnALockedDatabaseLogAtOnceAndWait) {
  testkit::Service s;
  testkit::onOneCore([&] { s.start(); });
  Outside lock(s.db);
  lock.run("BEGIN EXCLUSIVE");
  constexpr int pages = 6;
  std::vector<int> fds;
  for (int i = 0; i < pages; ++i) {
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, pageRequest("p" + std::to_string(i)));
    fds.push_back(fd);
  }
  // SQLite gives up after 5 s: the lines must come well before, or the pages fail.
  bool all = waitUntil(
      [&] {
        std::string log = s.log();
        for (int i = 0; i < pages; ++i)
          if (countLines(log, "contestants: p" + std::to_string(i)) != 1) return false;
        return true;
      },
      3000);
  lock.run("COMMIT");
  EXPECT_TRUE(all) << s.log();
  for (int fd : fds) {
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.status, 200);
    close(fd);
  }
  std::string log = s.log();
  EXPECT_EQ(countLines(log, "GET / @"), static_cast<size_t>(pages)) << log;
  EXPECT_EQ(log.find("http: panic"), std::string::npos) << log;
}

}  // namespace
