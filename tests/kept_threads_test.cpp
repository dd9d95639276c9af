// The threads that pages run on. A page that leaves its loop runs below the loops' priority,
// on a thread that is kept and reused afterwards; and when no thread can be started at all (a
// task limit), the loops go on serving.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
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

// About a million template steps before the page writes anything: far more CPU time than the
// loop lets a page take before it moves it.
const std::string slowTemplate =
    "{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}{{end}}"
    "{{end}}{{template \"t\" \"abcdefghijklmnopq\"}}{{range .}}<p>{{.Name}}</p>{{end}}";

// The ids of the process's threads whose nice value is above `nice`.
std::set<int> threadsAbove(pid_t pid, int nice) {
  std::set<int> ids;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string stat = testkit::readFile(it->path().string() + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    // From the state on: the nice value is the seventeenth.
    for (int i = 0; i < 17 && fields >> field; ++i) {
    }
    if (!field.empty() && std::stoi(field) > nice) ids.insert(std::stoi(it->path().filename()));
  }
  return ids;
}

// Waits until some thread of the process runs above `nice` (bounded by `ms`); their ids.
std::set<int> waitForThreadsAbove(pid_t pid, int nice, int ms) {
  auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  std::set<int> ids;
  while ((ids = threadsAbove(pid, nice)).empty() && std::chrono::steady_clock::now() < bound)
    std::this_thread::sleep_for(2ms);
  return ids;
}

// A page that leaves the loop runs on a thread below the loops' nice value, and later pages that
// go to a worker run on the threads kept below the loops, rather than on one started for each.
TEST(KeptThreads, PagesOffTheLoopRunBelowTheLoopsOnKeptThreads) {
  testkit::Service s;
  testkit::writeFile(s.templates + "/vote.html", slowTemplate);
  testkit::onOneCore([&] { s.start(); });
  EXPECT_EQ(testkit::get(s.socket, "/health").body, "healthy");
  const int loopsNice = getpriority(PRIO_PROCESS, static_cast<id_t>(s.proc.pid));
  ASSERT_TRUE(threadsAbove(s.proc.pid, loopsNice).empty());

  // A page that runs long is moved off its loop while it runs.
  int page = testkit::connectUnix(s.socket);
  ASSERT_GE(page, 0);
  testkit::sendAll(page, pageRequest);
  std::set<int> first =
      waitForThreadsAbove(s.proc.pid, loopsNice, kAnswerMs * testkit::timeScale());
  EXPECT_FALSE(first.empty()) << "the slow page ran at the loops' priority";
  EXPECT_EQ(testkit::readResponse(page, false, kAnswerMs * testkit::timeScale()).status, 200);

  // Pages whose large form bodies are still arriving go to a worker at once, which reads each
  // body as it comes: below the loops, on the threads kept for it. One page after the other, they
  // add no thread per page: the thread the first page left serves them, or at most one more
  // (the first may not be idle yet when the next page comes).
  testkit::writeFile(s.templates + "/vote.html", "{{range .}}<p>{{.Name}}</p>{{end}}");
  const std::string body = "contestant=" + std::string(100000, 'a');
  constexpr int pages = 5;
  std::set<int> below = first;
  for (int i = 1; i <= pages; ++i) {
    SCOPED_TRACE("page " + std::to_string(i));
    testkit::sendAll(page,
                     "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: "
                     "application/x-www-form-urlencoded\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 1000));
    auto bound = std::chrono::steady_clock::now() +
                 std::chrono::milliseconds(kAnswerMs * testkit::timeScale());
    while (testkit::countLines(s.log(), "POST / @") < static_cast<size_t>(i) &&
           std::chrono::steady_clock::now() < bound)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(testkit::countLines(s.log(), "POST / @"), static_cast<size_t>(i)) << s.log();
    std::set<int> now = threadsAbove(s.proc.pid, loopsNice);
    EXPECT_FALSE(now.empty()) << "the worker ran at the loops' priority";
    below.insert(now.begin(), now.end());
    testkit::sendAll(page, body.substr(1000));
    EXPECT_EQ(testkit::readResponse(page, false, kAnswerMs * testkit::timeScale()).status, 200);
  }
  EXPECT_LE(below.size(), first.size() + 1) << "a thread started for each page";
  close(page);
  EXPECT_EQ(testkit::countLines(s.log(), "GET / @"), 1u);
  EXPECT_EQ(testkit::countLines(s.log(), "POST / @"), static_cast<size_t>(pages));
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

// Once the service may start no more threads, pages that would each move to another thread
// are still answered, and so is /health beside them: a loop never waits for a thread.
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

  constexpr int kPages = 4;  // more than the spare threads the service keeps for its loops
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
  EXPECT_EQ(testkit::readResponse(health, false, kAnswerMs).body, "healthy");
  // The first two pages each took one of the two spares; the last two found none, and wait
  // off the loop for one of those pages' threads to come free: /health, sent after them, was
  // not held behind them.
  size_t lastAnswered = 0;
  for (size_t i = 2; i < pages.size(); ++i) {
    pollfd p{pages[i], POLLIN, 0};
    lastAnswered += poll(&p, 1, 0) > 0;
  }
  EXPECT_LT(lastAnswered, 2u) << "/health waited for the pages that found no spare";
  for (int fd : pages) {
    EXPECT_EQ(testkit::readResponse(fd, false, kAnswerMs).status, 200);
    close(fd);
  }
  testkit::sendAll(health, healthRequest);
  EXPECT_EQ(testkit::readResponse(health, false, kAnswerMs).body, "healthy");
  close(health);
  std::string log = s.log();
  EXPECT_EQ(testkit::countLines(log, "GET / @"), static_cast<size_t>(kPages));
  EXPECT_EQ(testkit::countLines(log, "GET /health @"), 3u);
  EXPECT_EQ(log.find("http: panic"), std::string::npos) << log;
}

}  // namespace
