// Pages run first on the server's event loop and are finished elsewhere when they would wait or
// run long. Seen from outside: a page that meets a locked database or a slow template still
// answers once, logs its lines once and before its answer, never holds up /health, and a form
// body that arrives slowly holds bytes, not a thread.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dblock.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: only a hang should ever reach it, in a sanitizer build on a busy machine too.
constexpr int kAnswerMs = 60000;

std::string pageRequest(const std::string& choice) {
  return "GET /?contestant=" + choice + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

size_t countLines(const std::string& log, const std::string& message) {
  size_t n = 0;
  for (const std::string& line : testkit::lines(log))
    if (testkit::isLogLine(line, "*", message)) ++n;
  return n;
}

// True when the connection has something to read (an answer or its end) right now.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

using Lock = testkit::DbLock;

// Runs the service on one core, so that it has a single event loop: anything that held that
// loop up would hold up every other connection too.
void startOnOneCore(testkit::Service& s) {
  testkit::onOneCore([&] { s.start(); });
}

// About a million template steps before the page writes anything: tens of milliseconds (many
// seconds in a sanitizer build), far longer than a /health answer takes.
const std::string slowTemplate =
    "{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}{{end}}"
    "{{end}}{{template \"t\" \"abcdefghijklmnopq\"}}{{range .}}<p>{{.Name}}</p>{{end}}";

// A page that cannot finish where it starts: it answers once /health has been answered, with
// status 200 and both fruits, and logs its request line and its choice exactly once.
TEST(LoopConcurrency, PagesThatWaitOrRunLongAreFinishedOnceOffTheLoop) {
  struct Case {
    std::string name;
    bool lockDatabase;
    std::string vote;  // the template
    std::vector<std::string> bodies;
  } cases[] = {
      {"locked database",
       true,
       "{{range .}}<p>{{.Name}}</p>{{end}}",
       {"<p>apple</p><p>pear</p>", "<p>pear</p><p>apple</p>"}},
      {"slow template",
       false,
       slowTemplate,
       {"<p>apple</p><p>pear</p>", "<p>pear</p><p>apple</p>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Service s;
    testkit::writeFile(s.templates + "/vote.html", c.vote);
    startOnOneCore(s);
    std::optional<Lock> lock;
    if (c.lockDatabase) lock.emplace(s.db);

    int page = testkit::connectUnix(s.socket);
    int health = testkit::connectUnix(s.socket);
    ASSERT_GE(page, 0);
    ASSERT_GE(health, 0);
    testkit::sendAll(page, pageRequest("late"));
    testkit::sendAll(health, healthRequest);
    testkit::Response h = testkit::readResponse(health, false, kAnswerMs);
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "healthy");
    EXPECT_FALSE(readable(page)) << "the page answered before /health did";
    if (lock) {
      testkit::sendAll(health, healthRequest);  // still answered while the page waits
      EXPECT_EQ(testkit::readResponse(health, false, kAnswerMs).body, "healthy");
      EXPECT_FALSE(readable(page));
      lock->release();
    }
    testkit::Response r = testkit::readResponse(page, false, kAnswerMs);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == c.bodies[0] || r.body == c.bodies[1]) << r.body;
    // The same connection goes on as usual afterwards.
    testkit::sendAll(page, pageRequest("again"));
    EXPECT_EQ(testkit::readResponse(page, false, kAnswerMs).status, 200);
    close(page);
    close(health);

    std::string log = s.log();
    EXPECT_EQ(countLines(log, "GET / @"), 2u) << log;
    EXPECT_EQ(countLines(log, "contestants: late"), 1u) << log;
    EXPECT_EQ(countLines(log, "contestants: again"), 1u) << log;
    EXPECT_EQ(log.find("http: panic"), std::string::npos) << log;
  }
}

// Every request's lines are in the log by the time its answer can be read, whichever way it
// was served: on the loop, pipelined, with a body, or redone on a worker.
TEST(LoopConcurrency, LogLinesComeBeforeTheirAnswer) {
  testkit::Service s;
  s.start();
  struct Case {
    std::string name;
    std::vector<std::string> requests;  // sent in one write
    std::vector<std::string> choices;   // the choice each of them logs
  } cases[] = {
      {"one page", {pageRequest("one")}, {"one"}},
      {"three pipelined pages",
       {pageRequest("p1"), pageRequest("p2"), pageRequest("p3")},
       {"p1", "p2", "p3"}},
      {"form body",
       {"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 15\r\n\r\ncontestant=body"},
       {"body"}},
      {"chunked form body",
       {"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n4\r\ncont\r\nc\r\nestant=chunk\r\n0\r\n\r\n"},
       {"chunk"}},
      {"health between pages",
       {pageRequest("before"), healthRequest, pageRequest("after")},
       {"before", "", "after"}},
  };
  int fd = testkit::connectUnix(s.socket);
  ASSERT_GE(fd, 0);
  size_t health = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string all;
    for (const std::string& r : c.requests) all += r;
    testkit::sendAll(fd, all);
    for (size_t i = 0; i < c.requests.size(); ++i) {
      testkit::Response r = testkit::readResponse(fd, false, kAnswerMs);
      ASSERT_EQ(r.status, 200) << r.raw;
      std::string log = s.log();  // read right after the answer: its lines must be there
      if (c.choices[i].empty()) {
        EXPECT_EQ(countLines(log, "GET /health @"), ++health) << log;
      } else {
        EXPECT_EQ(countLines(log, "contestants: " + c.choices[i]), 1u) << log;
      }
    }
  }
  close(fd);

  // A page redone on a worker after it met a lock: its lines, too, precede its answer.
  Lock lock(s.db);
  fd = testkit::connectUnix(s.socket);
  testkit::sendAll(fd, pageRequest("redone"));
  std::this_thread::sleep_for(100ms);  // lets the first try meet the lock; correct without
  lock.release();
  testkit::Response r = testkit::readResponse(fd, false, kAnswerMs);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(countLines(s.log(), "contestants: redone"), 1u) << s.log();
  close(fd);
}

size_t threadsOf(pid_t pid) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Form bodies that come a few bytes at a time wait in the loop's buffers: the service keeps
// the threads it had, and every page answers once its body is complete.
TEST(LoopConcurrency, SlowFormBodiesHoldNoThread) {
  testkit::Service s;
  s.start();
  // Every kind of thread the service keeps has run once.
  EXPECT_EQ(testkit::get(s.socket, "/").status, 200);
  size_t before = threadsOf(s.proc.pid);

  constexpr int kPeers = 64;
  const std::string body = "contestant=slow";
  std::vector<int> fds;
  for (int i = 0; i < kPeers; ++i) {
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    std::string choice = body + std::to_string(i) + "&pad=" + std::string(40, 'x');
    testkit::sendAll(fd,
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(choice.size()) + "\r\n\r\n" + choice.substr(0, 4));
    fds.push_back(fd);
  }
  // The rest in three pieces, the thread count taken after each.
  size_t most = 0;
  for (size_t from : {4, 20, 30}) {
    std::this_thread::sleep_for(100ms);
    most = std::max(most, threadsOf(s.proc.pid));
    for (int i = 0; i < kPeers; ++i) {
      std::string choice = body + std::to_string(i) + "&pad=" + std::string(40, 'x');
      size_t to = from == 30 ? choice.size() - 1 : from + (from == 4 ? 16 : 10);
      testkit::sendAll(fds[i], choice.substr(from, to - from));
    }
  }
  std::this_thread::sleep_for(100ms);
  most = std::max(most, threadsOf(s.proc.pid));
  // A thread per waiting body would add 64; a worker or two may come and go all the same.
  EXPECT_LE(most, before + 4) << "threads before: " << before;

  for (int i = 0; i < kPeers; ++i) {
    std::string choice = body + std::to_string(i) + "&pad=" + std::string(40, 'x');
    testkit::sendAll(fds[i], choice.substr(choice.size() - 1));
  }
  for (int i = 0; i < kPeers; ++i) {
    testkit::Response r = testkit::readResponse(fds[i], false, kAnswerMs);
    EXPECT_EQ(r.status, 200);
    close(fds[i]);
  }
  std::string log = s.log();
  for (int i = 0; i < kPeers; ++i)
    EXPECT_EQ(countLines(log, "contestants: slow" + std::to_string(i)), 1u) << i;
}

}  // namespace
