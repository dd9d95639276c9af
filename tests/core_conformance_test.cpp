// Start-up and shutdown at the edges: a signal that also reaches the access-list tool, a socket
// path held by a running service, and what the tool inherits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;

// A stand-in setfacl that records its runs in `record` and then waits to be killed.
testkit::ProcOptions sleepingTool(testkit::Service& s, const std::string& record) {
  std::string bin = s.dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(testkit::fakeSetfaclBinary(), bin + "/setfacl");
  testkit::ProcOptions o;
  o.env = {"PATH=" + bin, "PB_FAKE_LOG=" + record, "PB_FAKE_ACTION=sleep"};
  return o;
}

// The pid of the tool's first run, once it has recorded itself; -1 after a time-out.
pid_t toolPid(const std::string& record) {
  for (int i = 0; i < 2000 && testkit::readFile(record).empty(); ++i) usleep(5000);
  std::string run = testkit::readFile(record);
  size_t at = run.find("pid=");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::stol(run.substr(at + 4)));
}

// Ctrl-C signals the whole foreground group: the tool dies of the same SIGINT that the service
// receives, and the service must stop in order rather than fail on the tool's death.
TEST(Conformance, InterruptOfTheWholeGroupWhileTheToolRuns) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    testkit::Service s;
    std::string record = s.dir / "runs";
    // setsid makes the service lead a group of its own, which the tool joins, as at a terminal.
    std::vector<std::string> args = s.args();
    args.insert(args.begin(), testkit::binary());
    s.proc = testkit::start("/usr/bin/setsid", args, sleepingTool(s, record));
    pid_t tool = toolPid(record);
    ASSERT_GT(tool, 0) << s.log();
    ASSERT_EQ(kill(-s.proc.pid, SIGINT), 0);
    EXPECT_EQ(s.proc.wait(), 0) << s.log();
    auto log = testkit::lines(s.log());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(testkit::isLogMessage(log.back(), "caught signal interrupt: shutting down."))
        << s.log();
    EXPECT_EQ(s.log().find("failed to set ACL"), std::string::npos) << s.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));
    kill(tool, SIGKILL);
  }
}

// The thread of process `pid` named `name`, or -1.
pid_t threadNamed(pid_t pid, const std::string& name) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tasks, ec)) {
    std::string comm = testkit::readFile(entry.path() / "comm");
    if (comm == name + "\n") return static_cast<pid_t>(std::stol(entry.path().filename()));
  }
  return -1;
}

// Freezes one thread of another process from the moment its blocking system call returns, as a
// scheduler that never ran it again would, until that process ends. Only that thread stops.
class ThreadHold {
 public:
  // Attaches and lets the thread back into the call it was blocked in; "" or why it could not.
  std::string attach(pid_t thread) {
    if (ptrace(PTRACE_SEIZE, thread, nullptr, PTRACE_O_TRACESYSGOOD) != 0)
      return std::string("ptrace: ") + strerror(errno);
    tid = thread;
    // Out of the blocking call into a stop, then on to the entry of the call it makes again,
    // and on into that call with a stop at its return.
    int ms = 10000 * testkit::timeScale();
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || nextEvent(ms) != stopped ||
        ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr) != 0 || nextEvent(ms) != stopped ||
        ptrace(PTRACE_SYSCALL, tid, nullptr, nullptr) != 0)
      return "the thread did not come back to its wait";
    return "";
  }

  // Keeps the thread stopped at its next stop until its process ends (true), or lets it go
  // after `ms` (false).
  bool untilTheEnd(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (nextEvent(std::max(left, 1)) == ended) return true;
    }
    if (ptrace(PTRACE_DETACH, tid, nullptr, nullptr) == 0) tid = -1;
    return false;
  }

  ~ThreadHold() {
    if (tid > 0) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }

 private:
  enum Event { stopped, ended, none };

  Event nextEvent(int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
      int st = 0;
      pid_t r = waitpid(tid, &st, __WALL | WNOHANG);
      if (r == tid && WIFSTOPPED(st)) return stopped;
      if (r == tid || (r < 0 && errno == ECHILD)) {
        tid = -1;
        return ended;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return none;
  }

  pid_t tid = -1;
};

// A stop that signals the whole group while the tool runs ends in order whichever side moves
// first, and neither ordering is left to chance: either the tool holds its death until the
// service has logged the signal, or the thread that waits for signals is frozen the moment the
// signal wakes it, so that the tool's death reaches the main task first.
TEST(Conformance, AStopOfTheWholeGroupWhileTheToolRunsEndsInOrderInEitherOrder) {
  enum Order { toolDiesAfterTheServiceCaughtIt, toolDiesWhileTheWatcherIsFrozen };
  struct Case {
    Order order;
    int sig;
    std::string name;
  };
  const Case cases[] = {
      {toolDiesAfterTheServiceCaughtIt, SIGINT, "interrupt"},
      {toolDiesAfterTheServiceCaughtIt, SIGTERM, "terminated"},
      {toolDiesWhileTheWatcherIsFrozen, SIGINT, "interrupt"},
      {toolDiesWhileTheWatcherIsFrozen, SIGTERM, "terminated"},
  };
  for (const Case& c : cases) {
    bool frozen = c.order == toolDiesWhileTheWatcherIsFrozen;
    SCOPED_TRACE((frozen ? "watcher frozen, " : "tool holds its death, ") + c.name);
    testkit::Service s;
    std::string record = s.dir / "runs";
    testkit::ProcOptions o = sleepingTool(s, record);
    std::string caught = "caught signal " + c.name + ": shutting down.";
    if (!frozen) o.env = {o.env[0], o.env[1], "PB_FAKE_ACTION=hold", "PB_FAKE_HOLD_TEXT=" + caught};
    std::vector<std::string> args = s.args();
    args.insert(args.begin(), testkit::binary());
    s.proc = testkit::start("/usr/bin/setsid", args, o);
    pid_t tool = toolPid(record);
    ASSERT_GT(tool, 0) << s.log();

    ThreadHold hold;
    if (frozen) {
      pid_t watcher = threadNamed(s.proc.pid, "signals");
      ASSERT_GT(watcher, 0) << "no thread named \"signals\"";
      std::string why = hold.attach(watcher);
      if (!why.empty()) GTEST_SKIP() << "cannot freeze a thread here: " << why;
    }
    ASSERT_EQ(kill(-s.proc.pid, c.sig), 0);
    if (frozen) {
      EXPECT_TRUE(hold.untilTheEnd(30000 * testkit::timeScale()))
          << "the service did not end while its watcher was frozen";
    }
    EXPECT_EQ(s.proc.wait(), 0) << s.log();
    auto log = testkit::lines(s.log());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(testkit::isLogMessage(log.back(), caught)) << s.log();
    EXPECT_EQ(s.log().find("failed to set ACL"), std::string::npos) << s.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));
    kill(tool, SIGKILL);
  }
}

// Before the signal watcher is registered, SIGINT and SIGTERM keep their default effect: the
// process dies of the signal without the shutdown line. A writer outside holding the database
// keeps start-up waiting at table creation long enough to signal it there.
TEST(Conformance, ASignalDuringTableCreationKillsTheProcess) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    testkit::Service s;
    std::string locked = s.dir / "locked";
    // The writer then counts for a long while inside its transaction, until it is killed.
    testkit::Proc writer = testkit::start(
        "/usr/bin/sqlite3",
        {s.db, "BEGIN EXCLUSIVE;", ".shell touch " + locked,
         "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000000000) "
         "SELECT count(*) FROM c;"});
    for (int i = 0; i < 2000 && !fs::exists(locked); ++i) usleep(5000);
    ASSERT_TRUE(fs::exists(locked)) << writer.err();
    s.spawn();
    ASSERT_TRUE(s.proc.waitForErr("creating fruits table...\n")) << s.log();
    s.proc.kill(sig);
    EXPECT_EQ(s.proc.wait(), 128 + sig) << s.log();
    EXPECT_EQ(s.log().find("caught signal"), std::string::npos) << s.log();
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));
  }
}

// A socket that accepts connections is not stale: a second start on the same path fails and
// leaves the running service reachable, and that service's stop still removes its file.
TEST(Conformance, ASecondStartLeavesALiveSocketAlone) {
  testkit::Service first;
  first.start();
  testkit::Service second;
  second.spawn({"--socket-path", first.socket});
  ASSERT_EQ(second.proc.wait(), 2) << second.log();
  auto log = testkit::lines(second.log());
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(testkit::isLogMessage(
      log.back(), "listen unix " + first.socket + ": bind: address already in use"))
      << log.back();
  EXPECT_EQ(testkit::get(first.socket, "/health").body, "healthy");
  first.proc.kill(SIGTERM);
  EXPECT_EQ(first.proc.wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(first.socket)));
}

// The tool gets the null device on its standard streams and nothing of the service's own: not
// the listening socket, not the database file that the pool keeps open.
TEST(Conformance, TheToolInheritsNoDescriptorOfTheService) {
  testkit::Service s;
  std::string record = s.dir / "runs";
  s.spawn({}, sleepingTool(s, record));
  pid_t tool = toolPid(record);
  ASSERT_GT(tool, 0) << s.log();
  std::string fds = "/proc/" + std::to_string(tool) + "/fd";
  std::vector<std::string> targets;
  for (const auto& entry : fs::directory_iterator(fds)) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (!ec) targets.push_back(entry.path().filename().string() + " " + target);
  }
  // The service itself holds both at this moment, so the checks below look for the right names.
  std::string own;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(s.proc.pid) + "/fd")) {
    std::error_code ec;
    own += fs::read_symlink(entry.path(), ec).string() + "\n";
  }
  kill(tool, SIGKILL);
  EXPECT_NE(own.find(s.db), std::string::npos) << own;
  EXPECT_NE(own.find("socket:"), std::string::npos) << own;
  ASSERT_FALSE(targets.empty());
  for (const std::string& t : targets) {
    EXPECT_EQ(t.find("socket:"), std::string::npos) << t;
    EXPECT_EQ(t.find(s.dir.path), std::string::npos) << t;
  }
}

}  // namespace
