// A page that starts on an event loop and must wait leaves the loop where it stands, as one task
// per connection would simply block there: what it logged and answered so far is out at once,
// and nothing it did is done again. Seen from outside: the log as it is written, the answers,
// the database's locks and rows as another process has them, the opens of the page's template.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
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

// Adds `n` fruits, so that each draw (a scan with a random number per row) takes a while.
void addFruits(const std::string& dbPath, int n) {
  testkit::sqlite(dbPath,
                  "PRAGMA busy_timeout = 60000; WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT "
                  "i + 1 FROM k WHERE i < " +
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

// True when the connection has something to read (an answer or its end) right now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

// What has arrived on the connection once anything has (bounded only against a hang).
std::string firstBytes(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, answerMs()) <= 0) return "";
  char buf[1 << 16];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// A template that runs 2^n calls of a named template before it goes on: about half a second for
// n = 20 here, several in a sanitizer build; n = 21 passes the engine's step limit, which fails
// the page after about a second of work.
std::string compute(int n) {
  return "{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}"
         "{{end}}{{end}}{{template \"t\" \"" +
         std::string("abcdefghijklmnopqrstuvwxyz").substr(0, static_cast<size_t>(n)) + "\"}}";
}

// Another process locks the database while a page is in its first draw and, while it holds the
// lock, replaces every fruit with two new ones. The second draw waits for the lock and then
// finds only new fruits; the first fruit is the one drawn before the lock, never drawn again:
// a page that redid its first draw after meeting the lock would show two new fruits.
TEST(LeavingTheLoop, ALockBetweenTheDrawsIsMetByTheSecondDrawOnly) {
  testkit::Service s;
  testkit::writeFile(s.templates + "/vote.html", "{{range .}}[{{.Name}}]{{end}}");
  s.start();
  constexpr int rounds = 3;
  int between = 0;  // rounds whose lock came between the draws (else after both: no test)
  for (int i = 0; i < rounds; ++i) {
    SCOPED_TRACE("round " + std::to_string(i));
    testkit::sqlite(s.db, "PRAGMA busy_timeout = 60000; DELETE FROM fruits");
    addFruits(s.db, 1000000);  // many old fruits: each draw takes a while
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, pageRequest("locked"));
    // The first draw holds its read lock: an exclusive lock asked for now waits for that draw
    // to end and keeps the second draw from starting.
    ASSERT_TRUE(waitUntil([&] { return holdsLock(s.proc.pid, s.db); }, answerMs()));
    testkit::DatabaseLock lock(s.db, 60000);
    ASSERT_TRUE(lock.held) << lock.error;
    lock.exec(
        "DELETE FROM fruits; INSERT INTO fruits (name, img) VALUES ('new1', ''), "
        "('new2', '')");
    std::this_thread::sleep_for(100ms);  // the page meets the lock meanwhile (no bound: a wait)
    lock.release();
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    close(fd);
    EXPECT_EQ(r.status, 200);
    size_t fresh = 0, old = 0;
    for (size_t at = 0; (at = r.body.find('[', at)) != std::string::npos; ++at)
      ++(r.body.compare(at, 4, "[new") == 0 ? fresh : old);
    EXPECT_EQ(fresh + old, 2u) << r.body;
    EXPECT_LE(fresh, 1u) << "the first fruit was drawn again after the lock: " << r.body;
    between += fresh == 1;
  }
  EXPECT_GT(between, 0) << "no round's lock came between its page's draws";
  std::string log = s.log();
  EXPECT_EQ(testkit::countLines(log, "contestants: locked"), static_cast<size_t>(rounds)) << log;
  EXPECT_EQ(log.find("http: panic"), std::string::npos) << log;
}

// Pages on a single loop meet a database that another process holds. The first takes the
// pool's idle connection and waits in its draw; the others each need a new connection, whose
// set-up waits for the lock too. Each leaves the loop as it meets the lock: every page's lines
// are in the log while the lock is still held, and every page answers once it goes.
// Pages that run on the loop and leave it for the lock, and pages with a large form body, which
// a thread of their own serves from the start: on one core, so that a page waiting out the lock
// would keep every other page from its turn if it held one meanwhile.
class LockedDatabase : public testing::TestWithParam<bool> {};

std::string lockedPageRequest(const std::string& choice, bool largeBody) {
  if (!largeBody) return "GET /?contestant=" + choice + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string body = "contestant=" + choice + "&pad=" + std::string(100 << 10, 'x');
  return "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_P(LockedDatabase, PagesLogAtOnceAndWait) {
  const bool largeBody = GetParam();
  testkit::Service s;
  testkit::onOneCore([&] { s.start(); });
  testkit::DatabaseLock lock(s.db, 60000);
  ASSERT_TRUE(lock.held) << lock.error;
  constexpr int pages = 6;
  std::vector<int> fds;
  auto logged = [&](int from, int to) {
    std::string log = s.log();
    for (int i = from; i < to; ++i)
      if (testkit::countLines(log, "contestants: p" + std::to_string(i)) != 1) return false;
    return true;
  };
  // SQLite gives up after 5 s: the lines must come well before, or the pages fail.
  bool all = true;
  for (auto [from, to] : {std::pair{0, 1}, std::pair{1, pages}}) {
    for (int i = from; i < to; ++i) {
      int fd = testkit::connectUnix(s.socket);
      ASSERT_GE(fd, 0);
      testkit::sendAll(fd, lockedPageRequest("p" + std::to_string(i), largeBody));
      fds.push_back(fd);
    }
    all = all && waitUntil([&] { return logged(from, to); }, 2000);
  }
  lock.release();
  EXPECT_TRUE(all) << s.log();
  for (int fd : fds) {
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.status, 200);
    close(fd);
  }
  std::string log = s.log();
  EXPECT_EQ(testkit::countLines(log, largeBody ? "POST / @" : "GET / @"), static_cast<size_t>(pages))
      << log;
  EXPECT_EQ(log.find("http: panic"), std::string::npos) << log;
}
INSTANTIATE_TEST_SUITE_P(LeavingTheLoop, LockedDatabase, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "LargeBodies" : "OnTheLoop";
                         });

// A page that runs long leaves the loop when the stall watch finds it so: the lines it logged,
// and the answers of the requests that came before it on its connection, are out at that
// moment, not when it returns, and in the order they were made.
TEST(LeavingTheLoop, ASlowPageWritesWhatItHoldsAsItLeaves) {
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name;
    std::string vote;
    int fruits;        // added to the table: many make every draw slow
    bool healthFirst;  // a /health pipelined before the page on its connection
  } cases[] = {
      {"slow template", compute(20) + "{{range .}}{{.Name}}{{end}}", 0, false},
      {"slow template after /health", compute(20) + "{{range .}}{{.Name}}{{end}}", 0, true},
      {"slow draws", "{{range .}}{{.Name}}{{end}}", 1000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Service s;
    testkit::writeFile(s.templates + "/vote.html", c.vote);
    testkit::onOneCore([&] { s.start(); });
    if (c.fruits) addFruits(s.db, c.fruits);
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, (c.healthFirst ? health : "") + pageRequest("slow"));
    ASSERT_TRUE(waitUntil([&] { return testkit::countLines(s.log(), "contestants: slow") == 1; },
                          answerMs()))
        << s.log();
    std::string log = s.log();
    std::vector<std::string> order = {"GET / @", "contestants: slow"};
    if (c.healthFirst) {
      order.insert(order.begin(), "GET /health @");
      testkit::Response h = testkit::readResponse(fd, false, answerMs());
      EXPECT_EQ(h.body, "healthy");
    }
    EXPECT_FALSE(readable(fd)) << "the page returned before its lines were out";
    size_t at = 0;
    std::vector<std::string> all = testkit::lines(log);
    for (const std::string& want : order) {
      while (at < all.size() && !testkit::isLogLine(all[at], "*", want)) ++at;
      EXPECT_LT(at, all.size()) << want << " missing or out of order:\n" << log;
    }
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.status, 200);
    close(fd);
    EXPECT_EQ(testkit::countLines(s.log(), "GET / @"), 1u);
  }
}

// A page whose answer outgrows its buffer and then computes: its first bytes reach the peer
// while it still runs, after the lines before them, and a failure that follows is logged after
// them.
TEST(LeavingTheLoop, APageThatOverflowsItsBufferSendsBeforeItReturns) {
  struct Case {
    std::string name;
    size_t before;  // bytes the template writes before it computes
    bool fails;     // the computing passes the step limit
  } cases[] = {
      {"32 KiB, then computes", 32 << 10, false},
      {"100 KiB, then computes", 100 << 10, false},
      {"32 KiB, then computes and fails", 32 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Service s;
    std::string text(c.before, 'x');
    testkit::writeFile(s.templates + "/vote.html", text + compute(c.fails ? 21 : 20) + "END");
    testkit::onOneCore([&] { s.start(); });
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, "GET /?contestant=big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string first = firstBytes(fd);
    std::string log = s.log();
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first.substr(0, 200);
    EXPECT_EQ(testkit::countLines(log, "contestants: big"), 1u) << log;
    EXPECT_EQ(log.find("http: panic"), std::string::npos) << "failure logged before the bytes";
    std::string rest = first + testkit::readAll(fd, answerMs());
    close(fd);
    if (c.fails) {
      EXPECT_EQ(rest.find("END"), std::string::npos);
      EXPECT_TRUE(s.proc.waitForErr("exceeded maximum template steps", answerMs()));
    } else {
      EXPECT_NE(rest.find("0\r\n\r\n"), std::string::npos) << "the answer did not end";
      EXPECT_NE(rest.find("END"), std::string::npos);
    }
  }
}

// A peer that is gone before the page's answer outgrows its buffer: the page's write fails, as
// a write to a closed socket does, and the failure is logged as such, whatever the answer's size
// and wherever the page runs by then (on the loop, or off it after computing for a while). The
// service is stopped while the peer sends and leaves, so that it reads the request after that.
TEST(LeavingTheLoop, APeerGoneBeforeTheAnswerOverflowsGetsAWriteFailure) {
  struct Case {
    size_t size;
    bool computeFirst;
  } cases[] = {{4 << 10, false}, {100 << 10, false}, {600 << 10, false}, {4 << 10, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.computeFirst ? " after computing" : ""));
    testkit::Service s;
    testkit::writeFile(s.templates + "/vote.html",
                       (c.computeFirst ? compute(18) : "") + std::string(c.size, 'x'));
    s.start();
    s.proc.kill(SIGSTOP);
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, pageRequest("gone"));
    close(fd);
    s.proc.kill(SIGCONT);
    std::string entry = "http: panic serving @: write unix " + s.socket + "->@: write: broken pipe";
    EXPECT_TRUE(s.proc.waitForErr(entry, answerMs())) << s.log();
    std::string log = s.log();
    EXPECT_LT(log.find("contestants: gone"), log.find(entry)) << log;
  }
}

// The opens of one file that another process sees, from inotify: the page's template as the
// service reads it. Closes are watched too: inotify merges an event into an identical one still
// unread, and an open and a close in between keep two opens apart.
struct OpenWatch {
  int fd = -1;
  std::string name;
  OpenWatch(const std::string& dir, std::string file) : name(std::move(file)) {
    fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd >= 0 && inotify_add_watch(fd, dir.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0) {
      close(fd);
      fd = -1;
    }
  }
  ~OpenWatch() {
    if (fd >= 0) close(fd);
  }
  // How many times the file was opened since the last call.
  size_t opens() {
    size_t n = 0;
    alignas(inotify_event) char buf[4096];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
      for (char* at = buf; at < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(at);
        n += (e->mask & IN_OPEN) && e->len > 0 && name == e->name;
        at += sizeof(inotify_event) + e->len;
      }
    return n;
  }
};

// Each page reads its template once, however it is served: on the loop, off it after meeting a
// lock or computing long, past its buffer or past a mebibyte of answer, with a body that comes
// late. A page started again elsewhere would read the file again (and draw and compute again).
TEST(LeavingTheLoop, EachPageReadsItsTemplateOnce) {
  // 2^15 leaves of 64 bytes: 2 MiB of answer.
  const std::string twoMiB =
      "{{define \"l\"}}{{if .}}{{template \"l\" slice . 1}}{{template \"l\" slice . 1}}{{else}}" +
      std::string(64, 'y') + "{{end}}{{end}}{{template \"l\" \"abcdefghijklmno\"}}";
  const std::string names = "{{range .}}<p>{{.Name}}</p>{{end}}";
  const std::string body = "contestant=late";
  const std::string post =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string vote;
    bool lock;         // another process holds the database until the page has logged
    std::string late;  // bytes sent once the page has logged its request line
    size_t size;       // of the answer's body; 0: not checked
  } cases[] = {
      {"on the loop", names, false, "", 0},
      {"a locked database", names, true, "", 0},
      {"a slow template", compute(20) + names, false, "", 0},
      {"100 KiB, then computes", std::string(100 << 10, 'x') + compute(20) + names, false, "", 0},
      {"computes, then 2 MiB", compute(20) + twoMiB, false, "", size_t{2} << 20},
      {"a body that comes late", names, false, body, 0},
  };
  testkit::Service s;
  OpenWatch watch(s.templates, "vote.html");
  ASSERT_GE(watch.fd, 0) << "no inotify here";
  testkit::onOneCore([&] { s.start(); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::writeFile(s.templates + "/vote.html", c.vote);
    std::optional<testkit::DatabaseLock> lock;
    if (c.lock) {
      lock.emplace(s.db, 60000);
      ASSERT_TRUE(lock->held) << lock->error;
    }
    watch.opens();  // the test's own write
    size_t mark = s.log().size();
    constexpr int pages = 2;  // one after the other on one connection
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < pages; ++i) {
      testkit::sendAll(fd, c.late.empty() ? pageRequest("p") : post);
      if (lock || !c.late.empty()) {
        ASSERT_TRUE(waitUntil(
            [&] {
              return testkit::countLines(s.log().substr(mark), "GET / @") +
                         testkit::countLines(s.log().substr(mark), "POST / @") ==
                     size_t(i + 1);
            },
            answerMs()));
        if (!c.late.empty()) testkit::sendAll(fd, c.late);
        if (lock) std::this_thread::sleep_for(100ms);  // the page meets the lock meanwhile
        lock.reset();
      }
      testkit::Response r = testkit::readResponse(fd, false, answerMs());
      EXPECT_EQ(r.status, 200);
      if (c.size) {
        EXPECT_EQ(r.body.size(), c.size);
      }
    }
    close(fd);
    EXPECT_EQ(watch.opens(), size_t{pages});
  }
  EXPECT_EQ(s.log().find("http: panic"), std::string::npos) << s.log();
}

}  // namespace
