// pairbooth-votes over the real service's log: votes sent to the running service as a visitor
// sends them, the log it wrote, its database, and the tool's table, JSON, statuses and messages.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;

// Bounds a hang only.
int hangLimitMs() {
  return 60000 * testkit::timeScale();
}

struct Ran {
  int status;
  std::string out, err;
};

Ran votes(const std::vector<std::string>& args, const testkit::ProcOptions& options = {}) {
  testkit::Proc p = testkit::start(VOTES_BINARY, args, options);
  int status = p.wait(hangLimitMs());
  return {status, p.out(), p.err()};
}

std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
}

std::string postForm(std::string_view body) {
  return "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// The fruits of the service: plain names, one with a C1 control (U+0085), which the log writes
// as "\xC2\x85", one with a backslash, which it writes as "\x5C", and one that gets no vote.
const char* const fruitsJson =
    R"([{"name":"apple","img":"a.png"},{"name":"banana","img":"b.png"},)"
    R"({"name":"x\u0085y","img":"x.png"},{"name":"back\\slash","img":"s.png"},)"
    R"({"name":"cherry","img":"c.png"}])";

struct Sent {
  const char* what;
  std::string request;
  int times;
};

// The service with those fruits, after the visits below; its log with some lines of another
// program among them, as a file.
struct Voted {
  testkit::Service s;
  std::string logFile;
  Voted() {
    testkit::writeFile(s.fruits, fruitsJson);
    s.start();
    const Sent visits[] = {
        {"a fruit in the query", get("/?contestant=apple"), 3},
        {"a fruit in a form body", postForm("contestant=banana"), 2},
        {"the fruit with a C1 control", get("/?contestant=x%C2%85y"), 2},
        {"the fruit with a backslash", get("/?contestant=back%5Cslash"), 1},
        // That fruit's name as the log writes it, sent as text: logged "x\x5CxC2\x5Cx85y".
        {"the escaped form as text", get("/?contestant=x%5CxC2%5Cx85y"), 1},
        {"a C1 control and more", get("/?contestant=%C2%85x"), 1},
        {"a byte that is not UTF-8", get("/?contestant=%FF"), 1},
        {"no fruit", get("/?contestant=kiwi"), 1},
        {"a fruit in other case", get("/?contestant=Apple"), 1},
        {"a page view without a choice", get("/"), 2},
        {"the browser's icon", get("/favicon.ico"), 1},
        {"an empty choice", get("/?contestant="), 1},
    };
    for (const Sent& v : visits) {
      for (int i = 0; i < v.times; ++i) {
        EXPECT_EQ(testkit::request(s.socket, v.request).status, 200) << v.what;
      }
    }
    EXPECT_EQ(testkit::request(s.socket, get("/health")).body, "healthy");
    // A choice whose page then fails (no vote.html) is logged, and so is the failure, with its
    // trace on the lines after it.
    std::string page = testkit::readFile(s.templates + "/vote.html");
    fs::remove(s.templates + "/vote.html");
    EXPECT_EQ(testkit::exchange(s.socket, get("/?contestant=banana")), "");
    testkit::writeFile(s.templates + "/vote.html", page);
    logFile = s.dir / "pairbooth.log";
    std::string log = s.log();
    EXPECT_NE(log.find("contestants: x\\xC2\\x85y\n"), std::string::npos) << log;
    EXPECT_NE(log.find("contestants: x\\x5CxC2\\x5Cx85y\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": no such file or directory\n#0 "), std::string::npos) << log;
    testkit::writeFile(logFile, "-- Boot 0123 --\n" + log +
                                    "Jan 02 09:29:53 host pairbooth[7]: contestants: apple\n"
                                    "\x01\x02\xFF binary\n");
  }
};

const std::string jsonCounts =
    R"({"fruits": [{"name": "apple", "votes": 3}, {"name": "banana", "votes": 3}, )"
    R"({"name": "x\u0085y", "votes": 2}, {"name": "back\\slash", "votes": 1}, )"
    R"({"name": "cherry", "votes": 0}], "unknown": 5, "empty": 4, "skipped": 2})"
    "\n";

TEST(Votes, CountsTheServicesLog) {
  Voted v;
  Ran table = votes({"--database-path", v.s.db, v.logFile});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  EXPECT_EQ(table.out,
            "fruit          votes   share\n"
            "apple              3   33.3%  ########################################\n"
            "banana             3   33.3%  ########################################\n"
            "x\\xC2\\x85y         2   22.2%  ###########################\n"
            "back\\x5Cslash      1   11.1%  #############\n"
            "cherry             0    0.0%\n"
            "\n"
            "votes for fruits: 9\n"
            "not a fruit:      5\n"
            "empty choices:    4\n"
            "lines skipped:    2\n");

  // The same counts as JSON, from the file, from standard input, and from both halves of the log
  // as two files; options among the files.
  std::string firstHalf = v.s.dir / "first.log", secondHalf = v.s.dir / "second.log";
  std::string log = testkit::readFile(v.logFile);
  size_t cut = log.find('\n', log.size() / 2) + 1;
  testkit::writeFile(firstHalf, log.substr(0, cut));
  testkit::writeFile(secondHalf, log.substr(cut));
  testkit::ProcOptions fromStdin;
  fromStdin.stdinPath = v.logFile;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    testkit::ProcOptions options;
  } cases[] = {
      {"a file", {"--json", "--database-path", v.s.db, v.logFile}, {}},
      {"standard input", {"--database-path=" + v.s.db, "--json"}, fromStdin},
      {"standard input as -", {"-json", "-database-path", v.s.db, "-"}, fromStdin},
      {"two files", {firstHalf, "--json", secondHalf, "--database-path", v.s.db}, {}},
  };
  for (const Case& c : cases) {
    Ran json = votes(c.args, c.options);
    EXPECT_EQ(json.status, 0) << c.what << ": " << json.err;
    EXPECT_EQ(json.out, jsonCounts) << c.what;
  }

  // The service never noticed: it still serves, and a vote after the count is logged.
  EXPECT_EQ(testkit::request(v.s.socket, get("/?contestant=cherry")).status, 200);
  EXPECT_TRUE(v.s.proc.running()) << v.s.log();
}

// The service's log as the journal of two instances shows it: journalctl -u 'pairbooth*' puts
// "MON DD HH:MM:SS HOST IDENT[PID]: " before each line and interleaves the instances, with lines
// of its own and of systemd among them; -o cat shows the lines alone.
TEST(Votes, CountsTheJournalOfEveryInstance) {
  Voted v;
  std::vector<std::string> log = testkit::lines(v.s.log());
  std::string journal = "-- Boot 0f1e2d3c4b5a69788796a5b4c3d2e1f0 --\n", cat;
  for (const std::string& l : log) {
    journal += "Jan 03 19:15:19 host pairbooth@1[811]: " + l + "\n";
    journal += "Jan 03 19:15:19 host pairbooth@2[812]: " + l + "\n";
    cat += l + "\n" + l + "\n";
  }
  journal += "Jan 03 19:15:20 host systemd[1]: Stopping pairbooth@2.service - pairbooth...\n";
  std::string journalFile = v.s.dir / "journal.log", catFile = v.s.dir / "cat.log";
  testkit::writeFile(journalFile, journal);
  testkit::writeFile(catFile, cat);
  const std::string totals =
      R"({"fruits": [{"name": "apple", "votes": 6}, {"name": "banana", "votes": 6}, )"
      R"({"name": "x\u0085y", "votes": 4}, {"name": "back\\slash", "votes": 2}, )"
      R"({"name": "cherry", "votes": 0}], "unknown": 10, "empty": 8, )";
  const std::string each = R"("votes": 9, "unknown": 5, "empty": 4})";
  struct Case {
    std::string file, want;
  } cases[] = {
      {journalFile, totals + R"("skipped": 1, "instances": [{"name": "pairbooth@1", )" + each +
                        R"(, {"name": "pairbooth@2", )" + each + "]}\n"},
      {catFile, totals + R"("skipped": 0, "instances": [{"name": null, "votes": 18, )" +
                    R"("unknown": 10, "empty": 8}]})" + "\n"},
  };
  for (const Case& c : cases) {
    Ran r = votes({"--json", "--per-instance", "--database-path", v.s.db, c.file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.want) << c.file;
  }
  Ran table = votes({"--per-instance", "--database-path", v.s.db, journalFile});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(
      table.out.ends_with("votes for fruits: 18\n"
                          "not a fruit:      10\n"
                          "empty choices:    8\n"
                          "lines skipped:    1\n"
                          "\n"
                          "instance     votes  not a fruit  empty choices\n"
                          "pairbooth@1      9            5              4\n"
                          "pairbooth@2      9            5              4\n"))
      << table.out;
}

// The database is only read: the tool opens the service's live file while it serves, and a
// file that is missing is an error, never made.
TEST(Votes, MissingDatabaseOrLogIsAnError) {
  Voted v;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"missing database",
       {"--database-path", v.s.dir / "none.db", v.logFile},
       "pairbooth-votes: database " + (v.s.dir / "none.db") +
           ": unable to open database file: no such file or directory\n"},
      {"a file that is no database",
       {"--database-path", v.s.fruits, v.logFile},
       "pairbooth-votes: database " + v.s.fruits + ": file is not a database\n"},
      {"missing log",
       {"--database-path", v.s.db, v.logFile, v.s.dir / "none.log"},
       "pairbooth-votes: open " + (v.s.dir / "none.log") + ": no such file or directory\n"},
      {"a folder for a log",
       {"--database-path", v.s.db, v.s.dir.path},
       "pairbooth-votes: read " + v.s.dir.path + ": is a directory\n"},
  };
  for (const Case& c : cases) {
    Ran r = votes(c.args);
    EXPECT_EQ(r.status, 2) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
  EXPECT_FALSE(fs::exists(v.s.dir / "none.db"));
  EXPECT_TRUE(v.s.proc.running()) << v.s.log();
}

TEST(Votes, BadOptionsShowTheUsage) {
  testkit::TempDir dir;
  const std::string usageStart = "usage: pairbooth-votes [--database-path PATH] [--since TIME]";
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"--bogus"}, "pairbooth-votes: unknown option: --bogus"},
      {{"--since"}, "pairbooth-votes: option --since needs a value"},
      {{"--json=yes"}, "pairbooth-votes: option --json takes no value"},
      {{"--until", "tomorrow"},
       "pairbooth-votes: option --until: invalid time \"tomorrow\": want YYYY-MM-DD, "
       "YYYY-MM-DD HH:MM, YYYY-MM-DD HH:MM:SS or YYYY/MM/DD HH:MM:SS"},
  };
  for (const Case& c : cases) {
    Ran r = votes(c.args);
    EXPECT_EQ(r.status, 2) << c.firstLine;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.firstLine + "\n" + usageStart)) << r.err;
  }
  // Standard input a terminal and no file: the tool would wait for typing, so it refuses.
  int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  testkit::ProcOptions fromTerminal;
  fromTerminal.stdinPath = ptsname(terminal);
  Ran typed = votes({"--database-path", dir / "none.db"}, fromTerminal);
  close(terminal);
  EXPECT_EQ(typed.status, 2);
  EXPECT_EQ(typed.out, "");
  EXPECT_TRUE(typed.err.starts_with(
      "pairbooth-votes: no log: name a FILE, or give the log on standard input\n" + usageStart))
      << typed.err;

  Ran help = votes({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with(usageStart)) << help.out;
  EXPECT_EQ(help.err, "");
  Ran version = votes({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pairbooth-votes " PB_PROJECT_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

// --since and --until over a log whose stamps are written here, against the service's own
// database: only the stamps decide, whatever the time now.
TEST(Votes, SinceAndUntilSelectByTheLinesStamps) {
  testkit::Service s;
  testkit::writeFile(s.fruits, fruitsJson);
  s.start();
  s.proc.kill(SIGTERM);
  ASSERT_EQ(s.proc.wait(hangLimitMs()), 0);
  std::string logFile = s.dir / "stamped.log";
  testkit::writeFile(logFile,
                     "2026/12/31 23:59:59 vote.cpp:33: contestants: apple\n"
                     "2027/01/01 00:00:00 vote.cpp:33: contestants: apple\n"
                     "2027/01/01 08:00:00 vote.cpp:33: contestants: \n"
                     "2027/01/01 09:30:00 vote.cpp:33: contestants: banana\n"
                     "2027/01/01 09:30:59 vote.cpp:33: contestants: kiwi\n"
                     "2027/01/01 09:31:00 vote.cpp:33: contestants: x\\xC2\\x85y\n"
                     "some other program's line\n"
                     "2027/01/02 00:00:00 vote.cpp:33: contestants: banana\n");
  struct Case {
    std::vector<std::string> window;
    std::string counts;  // apple banana x\u0085y, unknown empty skipped
  } cases[] = {
      {{}, "2 2 1, 1 1 1"},
      {{"--since", "2027-01-01"}, "1 2 1, 1 1 1"},
      {{"--until", "2027-01-01"}, "1 0 0, 0 0 1"},
      {{"--since", "2027-01-01", "--until", "2027-01-02"}, "1 1 1, 1 1 1"},
      {{"--since", "2027-01-01 09:30", "--until", "2027-01-01 09:31"}, "0 1 0, 1 0 1"},
      {{"--since=2027/01/01 09:30:01", "--until=2027-01-01 09:31:00"}, "0 0 0, 1 0 1"},
      {{"--since", "2027-01-01T09:31:00"}, "0 1 1, 0 0 1"},
      {{"--since", "2027-01-02", "--until", "2027-01-01"}, "0 0 0, 0 0 1"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--json", "--database-path", s.db, logFile};
    args.insert(args.end(), c.window.begin(), c.window.end());
    Ran r = votes(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each count read back from the fixed shape of the object.
    auto votesOf = [&](std::string_view name) {
      std::string key = "\"name\": \"" + std::string(name) + "\", \"votes\": ";
      size_t at = r.out.find(key);
      return at == std::string::npos
                 ? std::string("?")
                 : r.out.substr(at + key.size(), r.out.find('}', at) - at - key.size());
    };
    auto field = [&](std::string_view name) {
      std::string key = "\"" + std::string(name) + "\": ";
      size_t at = r.out.find(key) + key.size();
      return r.out.substr(at, r.out.find_first_of(",}", at) - at);
    };
    EXPECT_EQ(votesOf("apple") + " " + votesOf("banana") + " " + votesOf("x\\u0085y") + ", " +
                  field("unknown") + " " + field("empty") + " " + field("skipped"),
              c.counts)
        << testing::PrintToString(c.window) << "\n"
        << r.out;
  }
}

}  // namespace
