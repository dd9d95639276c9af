/*
 * Checks the three helpers behind the access-list step, each at the level where it can be
 * controlled. The path search runs against a made-up set of executables passed in as its
 * predicate, so its table needs no such files on disk. The predicate that the service itself
 * passes is then tried on real files, and the status text on both composed and real wait statuses.
 */
#include "startup/acl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include "testkit.h"

namespace {

// The executables of a made-up file system.
const std::set<std::string> present = {"/opt/bin/setfacl", "/usr/bin/setfacl", "./setfacl",
                                       "rel/setfacl", "/trail/setfacl"};
// Matches the exact spelling that lookPath builds: an empty entry must arrive as "./setfacl", and
// "/trail/" must not gain a second slash.
bool fakeExecutable(const std::string& path) {
  return present.count(path) > 0;
}

// Folds both outcomes into one string, so that a single table column can expect either a path or
// an exception's text.
std::string lookup(std::string_view searchPath) {
  try {
    return lookPath("setfacl", searchPath, fakeExecutable);
  } catch (const std::runtime_error& e) {
    return std::string("error: ") + e.what();
  }
}

TEST(LookPath, SearchTable) {
  const std::string notFound = "error: exec: \"setfacl\": executable file not found in $PATH";
  const std::string relative =
      "error: exec: \"setfacl\": cannot run executable found relative to current directory";
  struct Case {
    std::string_view searchPath;
    std::string want;
  };
  // For "/nowhere:" the colon is at 8, so the next start is 9, equal to the length; the search
  // loop still runs once more there, which is what yields the trailing empty entry.
  const Case cases[] = {
      {"/usr/bin", "/usr/bin/setfacl"},
      {"/nowhere:/opt/bin:/usr/bin", "/opt/bin/setfacl"},  // the first entry that has it
      {"/usr/bin:/opt/bin", "/usr/bin/setfacl"},
      {"/trail/", "/trail/setfacl"},
      {"", notFound},  // no entries at all
      {"/nowhere:/empty", notFound},
      {":/usr/bin", relative},  // an empty entry is the current directory, and comes first
      {"/nowhere:", relative},  // trailing empty entry
      {"/nowhere::/usr/bin", relative},
      {"rel:/usr/bin", relative},
      {"/usr/bin:rel", "/usr/bin/setfacl"},    // a relative entry after a hit is never reached
      {"norel:/usr/bin", "/usr/bin/setfacl"},  // a relative entry without the program is fine
  };
  for (auto& c : cases) EXPECT_EQ(lookup(c.searchPath), c.want) << "PATH=" << c.searchPath;
}

TEST(LookPath, ExecutableMeansRegularAndExecutable) {
  namespace fs = std::filesystem;
  testkit::TempDir scratch;
  const std::string& dir = scratch.path;
  auto make = [&](const std::string& name, mode_t mode) {
    std::ofstream(dir + "/" + name) << "#!/bin/sh\n";
    // A newly created stream file gets no execute bits, and the umask trims the rest, so the mode
    // is set explicitly.
    chmod((dir + "/" + name).c_str(), mode);
  };
  make("plain", 0644);
  make("runnable", 0755);
  make("ownerOnly", 0700);
  fs::create_directory(dir + "/folder");
  chmod((dir + "/folder").c_str(), 0755);
  symlink((dir + "/runnable").c_str(), (dir + "/link").c_str());

  EXPECT_TRUE(isExecutableFile(dir + "/runnable"));
  EXPECT_TRUE(isExecutableFile(dir + "/ownerOnly"));
  EXPECT_TRUE(isExecutableFile(dir + "/link"));
  EXPECT_FALSE(isExecutableFile(dir + "/plain"));
  // The folder has execute bits too, so only the regular-file check rejects it.
  EXPECT_FALSE(isExecutableFile(dir + "/folder"));
  EXPECT_FALSE(isExecutableFile(dir + "/missing"));
}

TEST(WaitStatusText, Table) {
  struct Case {
    int status;
    std::string want;
  };
  // W_EXITCODE puts the exit code in the second byte and the signal in the low bits: code 3
  // becomes 768.
  const Case cases[] = {
      {W_EXITCODE(0, 0), ""},
      {W_EXITCODE(1, 0), "exit status 1"},
      {W_EXITCODE(3, 0), "exit status 3"},
      {W_EXITCODE(255, 0), "exit status 255"},
      {W_EXITCODE(0, SIGKILL), "signal: killed"},
      {W_EXITCODE(0, SIGTERM), "signal: terminated"},
      {W_EXITCODE(0, SIGINT), "signal: interrupt"},
      {W_EXITCODE(0, SIGSEGV) | WCOREFLAG, "signal: segmentation fault (core dumped)"},
      {W_EXITCODE(0, SIGABRT) | WCOREFLAG, "signal: aborted (core dumped)"},
  };
  for (auto& c : cases) EXPECT_EQ(waitStatusText(c.status), c.want) << "status " << c.status;
}

TEST(WaitStatusText, RealChildren) {
  auto statusOf = [](auto body) {
    pid_t pid = fork();
    if (pid == 0) {
      body();
      // Leaves without running the exit handlers or flushing the stdio buffers that the child
      // copied from the test process.
      _exit(0);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return st;
  };
  EXPECT_EQ(waitStatusText(statusOf([] { _exit(7); })), "exit status 7");
  EXPECT_EQ(waitStatusText(statusOf([] { raise(SIGKILL); })), "signal: killed");
}

}  // namespace
