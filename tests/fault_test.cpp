// Faults from outside the running service: a signal in the middle of traffic, a kill during
// start-up, a full disk and a read-only database. The test process adopts orphans (it is a
// child subreaper), so anything the service leaves running shows up as a child of ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Children of the test process other than those it waits for itself: with the subreaper flag
// set, orphans of the service are re-parented here. Reaps and kills whatever it finds.
int strayChildren() {
  int found = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid;
    if (sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != getpid())
      continue;
    ++found;
    pid_t pid = std::stoi(name);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return found;
}

struct Subreaper : testing::Environment {
  void SetUp() override { ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << strerror(errno); }
};
const auto* subreaper = testing::AddGlobalTestEnvironment(new Subreaper);

// Traffic of several kinds on many connections until stopped: keep-alive health probes, vote
// pages, a head that never ends, and a large body sent slowly.
struct Load {
  std::string socket;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> answered{0};
  std::vector<std::thread> threads;

  explicit Load(std::string path, int clients) : socket(std::move(path)) {
    for (int i = 0; i < clients; ++i) threads.emplace_back([this, i] { run(i % 4); });
  }
  ~Load() { join(); }

  // Sends and reads raw bytes: answers may be cut off by the signal, which is no failure here.
  void run(int kind) {
    while (!stop) {
      int fd = testkit::connectUnix(socket);
      if (fd < 0) return;  // the socket is gone: the service stopped
      if (kind == 0) {
        for (int i = 0; i < 20 && !stop; ++i) {
          testkit::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
          char buf[512];
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK"))
            ++answered;
        }
      } else if (kind == 1) {
        testkit::sendAll(fd,
                         "GET /?contestant=apple HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        if (testkit::readAll(fd, 60000).starts_with("HTTP/1.1 ")) ++answered;
      } else if (kind == 2) {
        testkit::sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
        testkit::readAll(fd, 200);
      } else {
        testkit::sendAll(fd,
                         "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/"
                         "x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\n");
        std::string piece(65536, 'x');
        for (int i = 0; i < 160 && !stop; ++i) {
          testkit::sendAll(fd, piece);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      close(fd);
    }
  }

  // Stops and joins the clients; how long they took to notice.
  std::chrono::milliseconds join() {
    auto begin = Clock::now();
    stop = true;
    for (auto& t : threads)
      if (t.joinable()) t.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);
  }
};

TEST(Fault, SignalUnderLoadStopsInOrder) {
  struct Case {
    int signal;
    std::string name;
    int loadMs;  // how long the traffic runs before the signal
  } cases[] = {
      {SIGTERM, "terminated", 300}, {SIGINT, "interrupt", 700}, {SIGTERM, "terminated", 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " after " + std::to_string(c.loadMs) + " ms");
    testkit::Service s;
    testkit::writeFile(s.fruits, R"([{"name":"apple"},{"name":"pear"},{"name":"fig"}])");
    s.start();
    Load load(s.socket, 24);
    std::this_thread::sleep_for(std::chrono::milliseconds(c.loadMs));
    ASSERT_GT(load.answered.load(), 0u) << "no traffic reached the service\n" << s.log();
    s.proc.kill(c.signal);
    EXPECT_EQ(s.proc.wait(), 0) << s.log().substr(s.log().size() > 4000 ? s.log().size() - 4000
                                                                        : 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket))) << "socket left behind";
    // Requests in progress may still log after it: they are cut off, not waited for.
    int stops = 0;
    for (const auto& line : testkit::lines(s.log()))
      stops += testkit::isLogLine(line, "*", "caught signal " + c.name + ": shutting down.");
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(s.log().find("Sanitizer"), std::string::npos) << s.log();
    EXPECT_EQ(strayChildren(), 0);
    // Every connection ends with the process: no client waits for its read time-out (60 s).
    EXPECT_LT(load.join().count(), 5000 * testkit::timeScale());
    printf("[ figures  ] %s after %d ms: %llu answers before the signal\n", c.name.c_str(),
           c.loadMs, static_cast<unsigned long long>(load.answered.load()));
  }
}

// Killed while the access-list tool runs (after listening, before serving): the socket file
// stays on disk, and the next start removes it and serves.
TEST(Fault, StartUpKilledAfterListeningLeavesASocketTheNextStartRemoves) {
  testkit::Service s;
  std::string bin = s.dir / "bin";
  fs::create_directories(bin);
  fs::copy_file(testkit::fakeSetfaclBinary(), bin + "/setfacl");
  std::string record = s.dir / "runs";
  testkit::ProcOptions slowTool;
  slowTool.env = {"PATH=" + bin, "PB_FAKE_LOG=" + record, "PB_FAKE_ACTION=sleep"};
  s.spawn({}, slowTool);
  for (int i = 0; i < 2000 && testkit::readFile(record).empty(); ++i) usleep(5000);
  ASSERT_FALSE(testkit::readFile(record).empty()) << s.log();
  s.proc.kill(SIGKILL);
  s.proc.wait();
  EXPECT_TRUE(testkit::isSocket(s.socket)) << "a killed start-up leaves its socket file";
  // The tool outlives the service that ran it; finding it shows that orphans do reach us.
  EXPECT_EQ(strayChildren(), 1);

  s.start();
  EXPECT_EQ(testkit::get(s.socket, "/health").body, "healthy") << s.log();
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));
  EXPECT_EQ(strayChildren(), 0);
}

// A small tmpfs of our own, unmounted at the end of the scope.
struct SmallDisk {
  std::string path;
  std::string error;  // why mounting failed; "" once mounted
  SmallDisk(const std::string& at, const std::string& size) : path(at) {
    fs::create_directories(path);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      error = strerror(errno);
  }
  ~SmallDisk() {
    if (error.empty()) umount2(path.c_str(), MNT_DETACH);
  }
  bool remountReadOnly() {
    return mount("tmpfs", path.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }
};

// Runs start-up on a database at `dbPath`: its exit status when start-up ends the process, or
// kServed when it got to serving (it is then stopped).
constexpr int kServed = -1;
int startUp(testkit::Service& s, const std::string& dbPath) {
  s.spawn({"--database-path", dbPath});
  if (!s.proc.waitForErr("serving http...", 10000)) return s.proc.wait();
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
  return kServed;
}

// Whether the log's last two lines are `before` and then the fatal `text`.
testing::AssertionResult endsFatally(const std::string& log, const std::string& before,
                                     const std::string& text) {
  auto l = testkit::lines(log);
  if (l.size() >= 2 && testkit::isLogLine(l[l.size() - 2], "*", before) &&
      testkit::isLogLine(l.back(), "*", text))
    return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "log does not end with \"" << before << "\", \"" << text << "\":\n"
         << log;
}

TEST(Fault, FullDiskAtStartUpIsFatal) {
  testkit::Service s;
  SmallDisk disk(s.dir / "disk", "128k");
  if (!disk.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error << ")";

  // Full before the first statement: the table cannot be created.
  int fill = open((disk.path + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fill, 0) << strerror(errno);
  std::string block(4096, 'f');
  while (write(fill, block.data(), block.size()) > 0) {
  }
  close(fill);
  EXPECT_EQ(startUp(s, disk.path + "/full.db"), 2) << s.log();
  EXPECT_TRUE(endsFatally(s.log(), "creating fruits table...", "database or disk is full"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));

  // Room for the table but not for the fruits: seeding stops, the rows before it stay.
  fs::remove(disk.path + "/filler");
  fs::remove(disk.path + "/full.db");
  std::string fruits = "[";
  for (int i = 0; i < 200; ++i)
    fruits += (i ? "," : "") + std::string(R"({"name":"fruit)") + std::to_string(i) +
              R"(","img":")" + std::string(2000, 'p') + "\"}";
  testkit::writeFile(s.fruits, fruits + "]");
  EXPECT_EQ(startUp(s, disk.path + "/f.db"), 2) << s.log();
  EXPECT_TRUE(endsFatally(s.log(), "seeding fruits (haha)...", "database or disk is full"));
  int rows = std::stoi("0" + testkit::sqlite(disk.path + "/f.db", "SELECT count(*) FROM fruits"));
  EXPECT_GT(rows, 0);
  EXPECT_LT(rows, 200);
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));
}

TEST(Fault, ReadOnlyDatabaseAtStartUpIsFatal) {
  testkit::Service s;
  SmallDisk disk(s.dir / "disk", "1m");
  if (!disk.error.empty()) GTEST_SKIP() << "cannot mount a tmpfs here (" << disk.error << ")";
  std::string db = disk.path + "/f.db";
  ASSERT_EQ(startUp(s, db), kServed) << s.log();
  ASSERT_TRUE(disk.remountReadOnly()) << strerror(errno);

  // Seeding writes even when every name is there already.
  EXPECT_EQ(startUp(s, db), 2) << s.log();
  EXPECT_TRUE(
      endsFatally(s.log(), "seeding fruits (haha)...", "attempt to write a readonly database"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));

  // With nothing to seed there is nothing to write, and the service reads the file as it is.
  testkit::writeFile(s.fruits, "[]");
  EXPECT_EQ(startUp(s, db), kServed) << s.log();
}

}  // namespace
