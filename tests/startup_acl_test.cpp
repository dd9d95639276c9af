// The access-list step from outside, with a stand-in setfacl on a search path of our own.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;

// A folder `bin` in the service's scratch folder with the stand-in installed as "setfacl".
std::string installFake(testkit::Service& s, const std::string& folder = "bin") {
  std::string bin = s.dir / folder;
  fs::create_directories(bin);
  fs::copy_file(testkit::fakeSetfaclBinary(), bin + "/setfacl");
  return bin;
}

// An empty log gives an empty string, so a check on the last line fails cleanly instead of reading
// past the end.
std::string lastLine(const std::string& log) {
  auto all = testkit::lines(log);
  return all.empty() ? "" : all.back();
}

// The mask can only be read by setting it, so it is 0 for a moment for the whole process. Don't
// call this while another thread creates files.
mode_t currentUmask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

TEST(SetAcl, RunsTheToolOncePerUserWithExactArguments) {
  testkit::Service s;
  std::string bin = installFake(s);
  std::string record = s.dir / "runs";
  std::string second = s.dir / "second.sock";
  testkit::ProcOptions o;
  o.env = {"PATH=/nowhere:" + bin + ":/usr/bin", "PB_FAKE_LOG=" + record};
  o.cwd = s.dir.path;
  // A later --socket-path wins; the user list keeps empty names and spaces as given.
  s.start({"--socket-path", second, "--users", "root, b,,root"}, o);
  EXPECT_NE(s.log().find("removing socket file " + second + "\n"), std::string::npos);
  // The names are " b" and "" between two "root", joined by single spaces, which gives two spaces
  // on either side of the b.
  EXPECT_NE(s.log().find(": setting ACLs for users [root  b  root]\n"), std::string::npos)
      << s.log();

  char mask[8];
  snprintf(mask, sizeof mask, "%04o", static_cast<unsigned>(currentUmask()));
  // The expected text stops at "pid=" because the number after it differs from run to run; the
  // comparison below covers only this prefix.
  std::string how = " fds=/dev/null,/dev/null,/dev/null umask=" + std::string(mask) +
                    " cwd=" + s.dir.path + " pid=";
  auto runs = testkit::lines(testkit::readFile(record));
  const std::vector<std::string> entries = {"u:root:rwx", "u: b:rwx", "u::rwx", "u:root:rwx"};
  // Must be fatal: the loop runs over the recorded lines and indexes the expected entries with the
  // same counter.
  ASSERT_EQ(runs.size(), entries.size()) << testkit::readFile(record);
  for (size_t i = 0; i < runs.size(); ++i) {
    std::string want = "setfacl|-m|" + entries[i] + "|" + second + how;
    EXPECT_EQ(runs[i].substr(0, want.size()), want);
  }
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
}

TEST(SetAcl, FailuresAreFatalAndTakeTheSocketAlong) {
  const std::string prefix = "failed to set ACL: ";
  const std::string notFound = "exec: \"setfacl\": executable file not found in $PATH";
  const std::string relative =
      "exec: \"setfacl\": cannot run executable found relative to current directory";
  enum Tool { fake, none, notExecutable, badFormat };
  struct Case {
    std::string name;
    Tool tool;
    std::string action;      // PB_FAKE_ACTION
    std::string searchPath;  // "BIN" stands for the folder of the tool
    std::string cwd;         // "BIN" as above; else the scratch folder
    std::string want;        // after the prefix; "BIN" as above
  };
  // In the relative cases the tool does exist: "bin" resolves against the scratch folder, and the
  // empty entry means the current directory, here set to the tool's folder. Finding it there must
  // still be refused.
  const Case cases[] = {
      {"exits 3", fake, "exit 3", "BIN", "", "exit status 3"},
      {"killed", fake, "signal 9", "BIN", "", "signal: killed"},
      // Caught only if the tool does not inherit the service's blocked signals.
      {"terminated", fake, "signal 15", "BIN", "", "signal: terminated"},
      {"missing", none, "", "/nowhere:BIN", "", notFound},
      {"not executable", notExecutable, "", "BIN", "", notFound},
      {"relative entry", fake, "", "bin:/usr/bin", "", relative},
      {"empty entry", fake, "", "/nowhere::/usr/bin", "BIN", relative},
      {"cannot start", badFormat, "", "BIN", "", "fork/exec BIN/setfacl: exec format error"},
  };
  for (auto& c : cases) {
    testkit::Service s;
    std::string bin = s.dir / "bin";
    fs::create_directories(bin);
    if (c.tool == fake) installFake(s);
    if (c.tool == notExecutable || c.tool == badFormat) {
      testkit::writeFile(bin + "/setfacl", "neither a script nor a program\n");
      // With 0755 the search accepts the file and only starting it fails; with 0644 the search
      // passes over it, so the error is the same as for a missing tool.
      chmod((bin + "/setfacl").c_str(), c.tool == badFormat ? 0755 : 0644);
    }
    // Replaces until no "BIN" is left, so the scratch path itself must not contain those letters.
    auto fill = [&](std::string text) {
      for (size_t at; (at = text.find("BIN")) != std::string::npos;) text.replace(at, 3, bin);
      return text;
    };
    testkit::ProcOptions o;
    o.env = {"PATH=" + fill(c.searchPath), "PB_FAKE_ACTION=" + c.action};
    o.cwd = c.cwd.empty() ? s.dir.path : fill(c.cwd);
    s.spawn({}, o);
    EXPECT_EQ(s.proc.wait(), 2) << c.name << "\n" << s.log();
    EXPECT_TRUE(testkit::isLogMessage(lastLine(s.log()), prefix + fill(c.want)))
        << c.name << ": " << lastLine(s.log());
    // Proves the socket was already there when the step failed, so its absence below means
    // removal.
    EXPECT_NE(s.log().find("listening on " + s.socket), std::string::npos) << c.name;
    // symlink_status doesn't follow links, so even a dangling link would count as left behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket))) << c.name << ": socket left behind";
  }
}

TEST(SetAcl, SignalWhileTheToolRunsStopsInOrder) {
  testkit::Service s;
  std::string bin = installFake(s);
  std::string record = s.dir / "runs";
  testkit::ProcOptions o;
  o.env = {"PATH=" + bin, "PB_FAKE_LOG=" + record, "PB_FAKE_ACTION=sleep"};
  s.spawn({}, o);
  for (int i = 0; i < 1000 && testkit::readFile(record).empty(); ++i) usleep(5000);
  std::string run = testkit::readFile(record);
  ASSERT_FALSE(run.empty()) << s.log();
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
  EXPECT_TRUE(testkit::isLogMessage(lastLine(s.log()), "caught signal terminated: shutting down."))
      << s.log();
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.socket)));
  pid_t tool = static_cast<pid_t>(std::stol(run.substr(run.rfind("pid=") + 4)));
  kill(tool, SIGKILL);
}

}  // namespace
