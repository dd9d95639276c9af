// pairbooth-check-template against the service itself: for the same template directory and
// fruits, the checker must pass what the page serves and fail, in the service's own words,
// what the page fails on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::Service;

// Bounds a hang only: running a template to its step budget takes seconds under the sanitizers.
constexpr int hangLimitMs = 120000;

struct Checked {
  int status;
  std::string out, err;
};

Checked check(const std::vector<std::string>& args) {
  testkit::Proc p = testkit::start(CHECKER_BINARY, args);
  int status = p.wait(hangLimitMs);
  return {status, p.out(), p.err()};
}

// What the page does with the template as it stands: "" when it serves a whole page, else the
// message of the entry the service logs (written before the connection closes).
std::string pageFailure(Service& s) {
  size_t before = s.log().size();
  std::string raw = testkit::exchange(
      s.socket, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", hangLimitMs);
  std::string message = testkit::panicMessage(s.log(), before);
  if (message.empty()) {
    EXPECT_EQ(raw.substr(0, 17), "HTTP/1.1 200 OK\r\n") << raw;
  }
  return message;
}

void replaceVoteHtml(const Service& s, const std::string& content) {
  std::string path = s.templates + "/vote.html";
  fs::remove_all(path);
  if (content == "<missing>") return;
  if (content == "<directory>") {
    fs::create_directory(path);
    return;
  }
  testkit::writeFile(path, content);
}

TEST(CheckTemplate, SaysWhatThePageWouldLog) {
  Service s;
  struct Case {
    const char* what;
    std::string vote;
    bool sound;
    std::string ending;  // how the page's message ends
  } cases[] = {
      {"sound", "{{range .}}<p>{{html .Name}} {{.Img}} {{.Elo}}</p>{{end}}", true, ""},
      {"sound, empty", "", true, ""},
      {"parse error", "<h1>{{if .}}open", false, "template: vote.html:1: unexpected EOF"},
      {"unknown function", "{{nosuch .}}", false,
       "template: vote.html:1: function \"nosuch\" not defined"},
      {"execution error", "<h1>{{.Name}}</h1>", false,
       "template: vote.html:1:6: executing \"vote.html\" at <.Name>: can't evaluate field Name "
       "in type []Fruit"},
      // The page has sent its first 2048 bytes by then, and still fails.
      {"execution error after 3000 bytes", std::string(3000, 'a') + "{{index . 2}}", false,
       "template: vote.html:1:3002: executing \"vote.html\" at <index . 2>: error calling index: "
       "index out of range: 2 with length 2"},
      // Two calls per level over a shrinking text: 2^30 calls, 30 deep.
      {"step budget",
       "{{define \"t\"}}{{if .}}{{template \"t\" slice . 1}}{{template \"t\" slice . 1}}{{end}}"
       "{{end}}{{template \"t\" \"" +
           std::string(30, 'a') + "\"}}",
       false, "exceeded maximum template steps (10000000)"},
      {"memory budget",
       "{{define \"twice\"}}{{template \"twice\" print . .}}{{end}}{{template \"twice\" \"ab\"}}",
       false, "exceeded maximum template memory (67108864 bytes)"},
      {"missing file", "<missing>", false,
       "open " + s.templates + "/vote.html: no such file or directory"},
      {"vote.html a directory", "<directory>", false, ""},
  };
  s.start();
  for (auto& c : cases) {
    replaceVoteHtml(s, c.vote);
    std::string logged = pageFailure(s);
    if (c.sound) {
      EXPECT_EQ(logged, "") << c.what;
    } else {
      EXPECT_NE(logged, "") << c.what << ": the page did not fail";
      EXPECT_TRUE(logged.ends_with(c.ending)) << c.what << ": " << logged;
    }
    for (auto& args :
         {std::vector<std::string>{s.templates}, std::vector<std::string>{s.templates, s.fruits}}) {
      Checked got = check(args);
      EXPECT_EQ(got.out, "") << c.what;
      EXPECT_EQ(got.status, c.sound ? 0 : 1) << c.what << ": " << got.err;
      EXPECT_EQ(got.err, c.sound ? "" : logged + "\n") << c.what;
    }
  }
  EXPECT_TRUE(s.proc.running()) << s.log();
}

TEST(CheckTemplate, RunsOverTheFirstTwoFruitsAsTheStoreKeepsThem) {
  // Each template fails unless its data is what the store would hold for the file; without a
  // fruits file the checker's examples make each one fail.
  struct Case {
    const char* what;
    std::string fruits;
    std::string vote;
  } cases[] = {
      {"file order",
       R"([{"name":"kiwi","img":"k.png"},{"name":"fig","img":"f.png"},{"name":"yuzu"}])",
       R"({{if ne (index . 0).Name "kiwi"}}{{.X}}{{end}}{{if ne (index . 1).Img "f.png"}}{{.X}}{{end}})"},
      {"a repeated name is stored once", R"([{"name":"kiwi"},{"name":"kiwi"},{"name":"fig"}])",
       R"({{if ne (index . 1).Name "fig"}}{{.X}}{{end}})"},
      {"the stored rating, not the file's", R"([{"name":"kiwi","elo":7},{"name":"fig","elo":9}])",
       R"({{range .}}{{if ne .Elo 1400}}{{.X}}{{end}}{{end}}{{if ne (index . 0).Name "kiwi"}}{{.X}}{{end}})"},
      {"keys in any case", R"([{"NAME":"kiwi"},{"Name":"fig"}])",
       R"({{if ne (index . 0).Name "kiwi"}}{{.X}}{{end}})"},
  };
  for (auto& c : cases) {
    testkit::TempDir dir;
    fs::create_directory(dir / "t");
    testkit::writeFile(dir / "t/vote.html", c.vote);
    testkit::writeFile(dir / "fruits.json", c.fruits);
    Checked with = check({dir / "t", dir / "fruits.json"});
    EXPECT_EQ(with.status, 0) << c.what << ": " << with.err;
    EXPECT_EQ(with.err, "") << c.what;
    Checked without = check({dir / "t"});
    EXPECT_EQ(without.status, 1) << c.what;
    EXPECT_NE(without.err.find("can't evaluate field X"), std::string::npos) << without.err;
  }
}

TEST(CheckTemplate, UnusableFruitsFileFailsWithTheServicesWords) {
  struct Case {
    const char* what;
    std::string fruits;  // "<missing>" for no file
  } cases[] = {
      {"missing", "<missing>"},
      {"not JSON", "["},
      {"empty", ""},
      {"a wrong type", R"([{"name":1}])"},
  };
  for (auto& c : cases) {
    Service s;
    if (std::string(c.fruits) == "<missing>")
      fs::remove(s.fruits);
    else
      testkit::writeFile(s.fruits, c.fruits);
    s.spawn();
    ASSERT_EQ(s.proc.wait(hangLimitMs), 2) << c.what << "\n" << s.log();
    std::vector<std::string> lines = testkit::lines(s.log());
    ASSERT_FALSE(lines.empty());
    std::string fatalLine = lines.back();
    Checked got = check({s.templates, s.fruits});
    EXPECT_EQ(got.status, 2) << c.what;
    ASSERT_FALSE(got.err.empty()) << c.what;
    // The service's last line is "DATE TIME FILE:LINE: MESSAGE".
    std::string message = got.err.substr(0, got.err.size() - 1);
    EXPECT_TRUE(testkit::isLogLine(fatalLine, "*", message))
        << c.what << ": checker says " << got.err << "service says " << fatalLine;
  }

  // A single fruit: the service starts, and every page fails for want of a second one.
  Service s;
  testkit::writeFile(s.fruits, R"([{"name":"kiwi"},{"name":"kiwi"}])");
  s.start();
  std::string logged = pageFailure(s);
  ASSERT_NE(logged, "") << s.log();
  Checked got = check({s.templates, s.fruits});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, logged + "\n");
}

TEST(CheckTemplate, UsageErrors) {
  testkit::TempDir dir;
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{}}, {{dir.path, dir / "fruits.json", "extra"}}, {{"-x"}}, {{"--template", dir.path}}};
  for (auto& c : cases) {
    Checked got = check(c.args);
    EXPECT_EQ(got.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "usage: pairbooth-check-template DIR [FRUITS]\n");
  }
  Checked help = check({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "usage: pairbooth-check-template DIR [FRUITS]\n");
}

}  // namespace
