// The threads that pages run on, as another process sees them (/proc/PID/status): pages that run
// one after another on one connection leave at most a few threads behind, however many they are;
// threads that pages needed end a while after they are no longer needed; and when no thread can
// be started at all (a task limit), the service goes on serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: only a hang should ever reach it, in a sanitizer build on a busy machine too.
constexpr int kAnswerMs = 60000;

const std::string healthRequest = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string pageRequest = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// About a million template steps before the page writes anything: far more CPU time than a page
// may take where it started, so that every such page runs on a thread other than its loop's.
const std::string slowTemplate =
    "{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}{{end}}"
    "{{end}}{{template \"t\" \"abcdefghijklmnopq\"}}{{range .}}<p>{{.Name}}</p>{{end}}";

// About 32,000 template calls: milliseconds, still many times what a page may take on the
// loop it started on.
const std::string offLoopTemplate =
    "{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}{{end}}"
    "{{end}}{{template \"t\" \"abcdefghijklmno\"}}{{range .}}<p>{{.Name}}</p>{{end}}";

size_t threadsOf(pid_t pid) {
  return testkit::usage(pid).threads;
}

// On one core, thirty pages one after another on one connection, each slow or with a large form
// body that arrives late: the threads they leave idle are kept for a while, but only a few, not
// one for each page. Then sixteen slow pages at once, each on its connection: once they are
// answered, every thread that the pages needed ends a while later, and the service holds the
// threads it started with.
TEST(KeptThreads, ThreadsThatPagesNeededAreBoundedAndEnd) {
  testkit::Service s;
  testkit::writeFile(s.templates + "/vote.html", offLoopTemplate);
  testkit::onOneCore([&] { s.start(); });
  EXPECT_EQ(testkit::get(s.socket, "/health").body, "healthy");
  const testkit::Usage before = testkit::steady(s.proc.pid, 300);
  constexpr int inTurn = 30;
  const size_t bound = before.threads + 8;  // a few kept for the next pages, not one a page
  size_t most = 0;
  int fd = testkit::connectUnix(s.socket);
  ASSERT_GE(fd, 0);
  const std::string body = "contestant=" + std::string(100000, 'a');
  const std::string post =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  for (int i = 0; i < inTurn; ++i) {
    if (i % 2 == 0) {
      testkit::sendAll(fd, pageRequest);
    } else {
      // A large form body that is still arriving once the page has started.
      testkit::sendAll(fd, post + body.substr(0, 1000));
      auto bound = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(kAnswerMs * testkit::timeScale());
      while (testkit::countLines(s.log(), "POST / @") < size_t(i + 1) / 2 &&
             std::chrono::steady_clock::now() < bound)
        std::this_thread::sleep_for(2ms);
      most = std::max(most, threadsOf(s.proc.pid));
      testkit::sendAll(fd, body.substr(1000));
    }
    EXPECT_EQ(testkit::readResponse(fd, false, kAnswerMs * testkit::timeScale()).status, 200);
    most = std::max(most, threadsOf(s.proc.pid));
  }
  close(fd);
  EXPECT_LE(most, bound) << "a thread kept for each page: " << before.threads << " before";

  constexpr int atOnce = 16;
  std::vector<int> fds;
  for (int i = 0; i < atOnce; ++i) {
    fds.push_back(testkit::connectUnix(s.socket));
    ASSERT_GE(fds.back(), 0);
    testkit::sendAll(fds.back(), pageRequest);
  }
  for (int page : fds) {
    EXPECT_EQ(testkit::readResponse(page, false, kAnswerMs * testkit::timeScale()).status, 200);
    close(page);
  }
  testkit::Usage threadsOnly = before;
  threadsOnly.fds = SIZE_MAX;  // the database's pool may keep a connection more
  testkit::Usage after = testkit::settle(s.proc.pid, threadsOnly, kAnswerMs * testkit::timeScale());
  EXPECT_LE(after.threads, before.threads) << "threads stayed after the pages";
  EXPECT_EQ(testkit::countLines(s.log(), "GET / @"), size_t{inTurn / 2 + atOnce});
  EXPECT_EQ(testkit::countLines(s.log(), "POST / @"), size_t{inTurn / 2});
  EXPECT_EQ(s.log().find("http: panic"), std::string::npos) << s.log();
}

// A pids control group of its own for one process, whose limit holds it to the tasks it has.
struct TaskLimit {
  std::string dir;
  pid_t pid;
  TaskLimit(pid_t of, const std::string& name) : pid(of) {
    std::string root = "/sys/fs/cgroup/pids";
    if (access((root + "/cgroup.procs").c_str(), W_OK) != 0) return;
    std::error_code ec;
    if (!fs::create_directory(root + "/" + name, ec)) return;
    dir = root + "/" + name;
    testkit::writeFile(dir + "/cgroup.procs", std::to_string(pid));
    testkit::writeFile(dir + "/pids.max", testkit::readFile(dir + "/pids.current"));
  }
  ~TaskLimit() {
    if (dir.empty()) return;
    testkit::writeFile("/sys/fs/cgroup/pids/cgroup.procs", std::to_string(pid));
    rmdir(dir.c_str());
  }
};

// Once the service may start no more threads, slow pages that each need a thread of their own
// are still answered, one after another as threads come free, and /health sent after them is
// answered while they run: serving never waits for a thread to start.
TEST(KeptThreads, ATaskLimitStopsNoLoop) {
  testkit::Service s;
  testkit::writeFile(s.templates + "/vote.html", slowTemplate);
  testkit::onOneCore([&] { s.start(); });
  EXPECT_EQ(testkit::get(s.socket, "/health").body, "healthy");
  testkit::steady(s.proc.pid, 300);
  TaskLimit limit(s.proc.pid, "pairbooth-test-" + std::to_string(getpid()));
  if (limit.dir.empty()) GTEST_SKIP() << "no pids control group to limit the service with";
  ASSERT_EQ(testkit::readFile(limit.dir + "/pids.current"),
            testkit::readFile(limit.dir + "/pids.max"));

  constexpr int kPages = 4;  // more than the threads it has to spare
  std::vector<int> pages;
  for (int i = 0; i < kPages; ++i) {
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, pageRequest);
    pages.push_back(fd);
  }
  int health = testkit::connectUnix(s.socket);
  ASSERT_GE(health, 0);
  testkit::sendAll(health, healthRequest);
  EXPECT_EQ(testkit::readResponse(health, false, kAnswerMs * testkit::timeScale()).body, "healthy");
  size_t answered = 0;
  for (int fd : pages) {
    pollfd p{fd, POLLIN, 0};
    answered += poll(&p, 1, 0) > 0;
  }
  EXPECT_LT(answered, size_t{kPages}) << "/health waited for every page before it";
  for (int fd : pages) {
    EXPECT_EQ(testkit::readResponse(fd, false, kAnswerMs * testkit::timeScale()).status, 200);
    close(fd);
  }
  testkit::sendAll(health, healthRequest);
  EXPECT_EQ(testkit::readResponse(health, false, kAnswerMs * testkit::timeScale()).body, "healthy");
  close(health);
  std::string log = s.log();
  EXPECT_EQ(testkit::countLines(log, "GET / @"), static_cast<size_t>(kPages));
  EXPECT_EQ(testkit::countLines(log, "GET /health @"), 3u);
  EXPECT_EQ(log.find("http: panic"), std::string::npos) << log;
}

}  // namespace
