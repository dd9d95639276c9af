// Start-up and shutdown from outside: the log sequence, the socket file, its access entries and
// what a signal leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;

struct Line {
  std::string file;  // "" for an unpositioned line, "*" for any file
  std::string message;
};

// Compares the whole log, so an extra, missing or reordered line fails. The ASSERT leaves only
// this helper, not the calling test, and keeps the loop from reading past `want`.
void expectLines(const std::string& log, const std::vector<Line>& want) {
  auto got = testkit::lines(log);
  ASSERT_EQ(got.size(), want.size()) << log;
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(testkit::isLogLine(got[i], want[i].file, want[i].message))
        << "line " << i << ": " << got[i] << "\nwanted: " << want[i].file << ": "
        << want[i].message;
}

TEST(Lifecycle, StartUpSequenceThenOrderlyStopOnEachSignal) {
  struct Case {
    int signal;
    std::string name;
  };
  for (auto& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    testkit::Service s;
    s.start();
    ASSERT_TRUE(testkit::isSocket(s.socket));
    s.proc.kill(c.signal);
    EXPECT_EQ(s.proc.wait(), 0) << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket))) << c.name;
    expectLines(s.log(), {
                             {"", "starting server..."},
                             {"*", "opening database at " + s.db + " with foreign keys enabled"},
                             {"*", "removing socket file " + s.socket},
                             {"*", "migrating database..."},
                             {"*", "creating fruits table..."},
                             {"*", "seeding fruits (haha)..."},
                             {"*", "listening on " + s.socket},
                             {"*", "setting ACLs for users [" + testkit::currentUser() + "]"},
                             {"*", "serving http..."},
                             {"*", "caught signal " + c.name + ": shutting down."},
                         });
  }
}

// The one place that looks at positions: after the first line, each line names where it was
// logged, a short source file name of the checkout and a line of that file with the log call
// (found by the message's first word in quotes), so that moving a call changes nothing here.
TEST(Lifecycle, LaterLinesNameTheSourceLineThatLoggedThem) {
  testkit::Service s;
  s.start();
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
  std::map<std::string, std::vector<fs::path>> sources;  // by short name
  for (const char* dir : {"src", "lib"}) {
    for (auto& e : fs::recursive_directory_iterator(testkit::sourceDir() + "/" + dir))
      if (e.path().extension() == ".cpp") sources[e.path().filename()].push_back(e.path());
  }
  auto log = testkit::lines(s.log());
  ASSERT_GE(log.size(), 10u) << s.log();
  for (size_t i = 1; i < log.size(); ++i) {
    const std::string& line = log[i];
    SCOPED_TRACE(line);
    // "YYYY/MM/DD HH:MM:SS FILE:LINE: message"
    std::string rest = line.substr(std::min<size_t>(20, line.size()));
    size_t colon = rest.find(':'), end = rest.find(": ");
    ASSERT_TRUE(colon != std::string::npos && end != std::string::npos && colon < end);
    std::string file = rest.substr(0, colon), message = rest.substr(end + 2);
    ASSERT_TRUE(testkit::isLogLine(line, file, message));
    EXPECT_EQ(file.find('/'), std::string::npos) << "not a short name";
    int number = std::stoi(rest.substr(colon + 1, end - colon - 1));
    std::string word = "\"" + message.substr(0, message.find(' '));
    bool found = false;
    for (const fs::path& source : sources[file]) {
      auto text = testkit::lines(testkit::readFile(source));
      if (number >= 1 && static_cast<size_t>(number) <= text.size()) {
        const std::string& at = text[number - 1];
        found =
            found || (at.find("log") != std::string::npos && at.find(word) != std::string::npos);
      }
    }
    EXPECT_TRUE(found) << "no log call with " << word << " at " << file << ":" << number;
  }
}

TEST(Lifecycle, SocketIsOwnerOnlyWithOneEntryPerUser) {
  testkit::Service s;
  // The users are deliberately not in numeric order: getfacl lists named entries by user id, so
  // daemon comes before nobody in the expected text.
  s.start({"--users", "root,nobody,daemon"});
  struct stat st;
  ASSERT_EQ(stat(s.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The group bits of a file with extended entries show the mask; the entries below tell the
  // whole story.
  auto acl = testkit::start("/usr/bin/getfacl", {"--omit-header", "--absolute-names", s.socket});
  ASSERT_EQ(acl.wait(), 0) << acl.err();
  EXPECT_EQ(acl.out(),
            "user::rwx\n"
            "user:root:rwx\n"
            "user:daemon:rwx\n"
            "user:nobody:rwx\n"
            "group::---\n"
            "mask::rwx\n"
            "other::---\n"
            "\n");
  // The mask is rwx, so the group bits read as 7 although the owning group has no access. 0707
  // leaves them out: 0770 becomes 0700.
  EXPECT_EQ(st.st_mode & 0707, 0700u);
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
}

// The two limits that would otherwise cap connections: open files and the listen queue.
TEST(Lifecycle, RaisesTheOpenFilesLimitAndListensWithTheSystemBacklog) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of at least 512, a soft limit of 256 is clearly below it, so a raised limit
  // can be told from an unchanged one.
  if (saved.rlim_max < 512) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit low = saved;
  low.rlim_cur = 256;
  // A child process inherits its limits, so the service starts with 256. The test's own limit goes
  // back as soon as the service is up; limits are per process, so that does not touch the running
  // service.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  testkit::Service s;
  s.start();
  setrlimit(RLIMIT_NOFILE, &saved);

  std::istringstream limits(testkit::readFile("/proc/" + std::to_string(s.proc.pid) + "/limits"));
  std::string line, soft, hard;
  // The row holds the label, the soft limit, the hard limit and the unit. The label "Max open
  // files" is 14 characters long, so the rest starts with the two numbers.
  while (std::getline(limits, line))
    if (line.rfind("Max open files", 0) == 0) std::istringstream(line.substr(14)) >> soft >> hard;
  EXPECT_EQ(soft, hard);
  EXPECT_NE(soft, "256");

  // For a listening socket, ss shows the queue's size in the Send-Q column.
  auto ss = testkit::start("/bin/ss", {"-xlH"});
  ASSERT_EQ(ss.wait(), 0) << ss.err();
  // Stays empty when no row has this socket's path, and the comparison below then fails.
  std::string backlog;
  std::istringstream rows(ss.out());
  while (std::getline(rows, line)) {
    std::istringstream cols(line);
    std::string netid, state, recvQ, sendQ, local;
    cols >> netid >> state >> recvQ >> sendQ >> local;
    if (local == s.socket) backlog = sendQ;
  }
  // The leading "0" lets stol give 0 for an empty text instead of throwing, and changes no real
  // value, as the base is 10: "04096" is 4096. Without a positive setting, 128 is expected.
  long want = std::stol("0" + testkit::readFile("/proc/sys/net/core/somaxconn"));
  EXPECT_EQ(backlog, std::to_string(want > 0 ? want : 128)) << ss.out();
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
}

TEST(Lifecycle, StartsOverTheSocketOfAKilledProcess) {
  testkit::Service s;
  s.start();
  s.proc.kill(SIGKILL);
  s.proc.wait();
  ASSERT_TRUE(testkit::isSocket(s.socket)) << "a killed process leaves its socket file";
  s.start();
  int fd = testkit::connectUnix(s.socket);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
}

// What start-up does with whatever already sits at the socket path.
TEST(Lifecycle, ThingsAtTheSocketPath) {
  struct Case {
    std::string name;
    void (*make)(const std::string& path);
    bool starts;  // else listening fails with "address already in use" and the thing stays
  };
  const Case cases[] = {
      {"empty directory", [](const std::string& p) { fs::create_directory(p); }, true},
      {"directory with a file",
       [](const std::string& p) {
         fs::create_directory(p);
         testkit::writeFile(p + "/keep", "x");
       },
       false},
      {"regular file", [](const std::string& p) { testkit::writeFile(p, "operator data"); }, false},
      {"symbolic link",
       [](const std::string& p) {
         testkit::writeFile(p + ".target", "x");
         fs::create_symlink(p + ".target", p);
       },
       false},
  };
  for (auto& c : cases) {
    testkit::Service s;
    c.make(s.socket);
    auto before = fs::symlink_status(s.socket).type();
    s.spawn();
    if (c.starts) {
      ASSERT_TRUE(s.proc.waitForErr("serving http...")) << c.name << "\n" << s.log();
      EXPECT_TRUE(testkit::isSocket(s.socket)) << c.name;
      s.proc.kill(SIGTERM);
      EXPECT_EQ(s.proc.wait(), 0) << c.name;
      continue;
    }
    EXPECT_EQ(s.proc.wait(), 2) << c.name;
    auto log = testkit::lines(s.log());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(testkit::isLogMessage(log.back(),
                                      "listen unix " + s.socket + ": bind: address already in use"))
        << c.name << ": " << log.back();
    EXPECT_EQ(s.log().find("listening on"), std::string::npos) << c.name;
    EXPECT_EQ(fs::symlink_status(s.socket).type(), before) << c.name << " was not left alone";
  }
  // The operator's data is untouched, not merely still there.
  testkit::Service s;
  testkit::writeFile(s.socket, "operator data");
  s.spawn();
  EXPECT_EQ(s.proc.wait(), 2);
  EXPECT_EQ(testkit::readFile(s.socket), "operator data");
}

TEST(Lifecycle, SocketPathLength) {
  // 107 bytes fit a Unix socket address with its closing zero byte; 108 do not.
  for (size_t length : {107u, 108u, 200u}) {
    testkit::Service s;
    std::string path = s.dir.path + "/";
    path += std::string(length - path.size(), 's');
    s.spawn({"--socket-path", path});
    if (length == 107) {
      EXPECT_TRUE(s.proc.waitForErr("serving http...")) << s.log();
      EXPECT_TRUE(testkit::isSocket(path));
      s.proc.kill(SIGTERM);
      EXPECT_EQ(s.proc.wait(), 0);
      continue;
    }
    EXPECT_EQ(s.proc.wait(), 2) << length;
    auto log = testkit::lines(s.log());
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(
        testkit::isLogMessage(log.back(), "listen unix " + path + ": bind: invalid argument"))
        << log.back();
  }
}

}  // namespace
