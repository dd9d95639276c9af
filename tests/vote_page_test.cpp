// The vote page on the real socket: two different fruits through the operator's vote.html, read
// afresh for every request, and what a visitor sees when the template or the table is wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

const std::string pageRequest = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

// Sends one page request on a fresh connection; expects the connection to close without a byte
// and the failure to be logged after the choice. Returns the failure's message.
std::string failedPage(testkit::Service& s) {
  EXPECT_EQ(testkit::exchange(s.socket, pageRequest), "");
  EXPECT_TRUE(s.proc.waitForErr("http: panic serving @: ")) << s.log();
  std::string log = s.log();
  EXPECT_LT(log.find(": contestants: \n"), log.find("http: panic serving")) << log;
  return testkit::panicMessage(log);
}

TEST(VotePage, TwoDifferentFruitsOnEveryPage) {
  testkit::Service s;
  s.start();
  const std::set<std::string> pages = {"<p>apple apple.png 1400</p><p>pear pear.png 1400</p>",
                                       "<p>pear pear.png 1400</p><p>apple apple.png 1400</p>"};
  // Several keep-alive connections at once, so that the draws share the pool.
  std::mutex lock;
  std::set<std::string> seen;
  std::vector<std::thread> visitors;
  for (int v = 0; v < 4; ++v)
    visitors.emplace_back([&] {
      int fd = testkit::connectUnix(s.socket);
      ASSERT_GE(fd, 0);
      for (int i = 0; i < 25; ++i) {
        testkit::sendAll(fd, pageRequest);
        testkit::Response r = testkit::readResponse(fd);
        ASSERT_EQ(r.status, 200);
        EXPECT_EQ(r.header("Content-Type"), "text/html");
        // The page sets Content-Type alone; the server adds the rest.
        std::set<std::string> names;
        for (auto& [name, value] : r.headers) names.insert(name);
        EXPECT_EQ(names, (std::set<std::string>{"Content-Length", "Content-Type", "Date"}));
        EXPECT_TRUE(pages.count(r.body)) << r.body;
        std::lock_guard g(lock);
        seen.insert(r.body);
      }
      close(fd);
    });
  for (auto& t : visitors) t.join();
  // Both orders turn up among 100 pages unless the draw is not random at all.
  EXPECT_EQ(seen, pages) << s.log();
}

TEST(VotePage, TemplateIsReadAfreshForEveryRequest) {
  testkit::Service s;
  s.start();
  testkit::writeFile(s.templates + "/vote.html", "first {{len .}}");
  EXPECT_EQ(testkit::get(s.socket, "/").body, "first 2");
  testkit::writeFile(s.templates + "/vote.html", "second {{(index . 1).Elo}}");
  EXPECT_EQ(testkit::get(s.socket, "/").body, "second 1400");
}

TEST(VotePage, TemplateDirectoryWithTrailingSlash) {
  testkit::Service s;
  s.templates += "/";
  testkit::writeFile(s.templates + "vote.html", "{{range .}}[{{.Name}}]{{end}}");
  s.start();
  testkit::Response r = testkit::get(s.socket, "/");
  EXPECT_EQ(r.status, 200) << s.log();
  EXPECT_TRUE(r.body == "[apple][pear]" || r.body == "[pear][apple]") << r.body;
}

TEST(VotePage, EmptyTemplateGivesAnEmptyPage) {
  testkit::Service s;
  testkit::writeFile(s.templates + "/vote.html", "");
  s.start();
  testkit::Response r = testkit::get(s.socket, "/");
  EXPECT_EQ(r.status, 200) << s.log();
  EXPECT_EQ(r.header("Content-Type"), "text/html");
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
}

TEST(VotePage, BrokenTemplateAbandonsTheRequest) {
  struct Case {
    const char* what;
    const char* text;    // nullptr: vote.html is missing; "/": vote.html is a directory
    std::string starts;  // the message's start ("TEMPLATES" stands for the template directory)
    std::string then;    // and what follows the location, when the message has one
  };
  const std::vector<Case> cases = {
      {"missing", nullptr, "open TEMPLATES/vote.html: no such file or directory", ""},
      {"directory", "/", "read TEMPLATES/vote.html: is a directory", ""},
      {"unclosed comment", "ok\n{{/* never closed", "template: vote.html:2: unclosed comment", ""},
      {"unknown function", "{{nofruit .}}",
       "template: vote.html:1: function \"nofruit\" not defined", ""},
      {"field of the list", "<p>{{.Name}}</p>", "template: vote.html:1:",
       ": executing \"vote.html\" at <.Name>: can't evaluate field Name in type "},
      {"index past the pair", "{{index . 2}}",
       "template: vote.html:1:", ": executing \"vote.html\" at <index . 2>: error calling index: "},
  };
  for (const Case& c : cases) {
    testkit::Service s;
    std::string file = s.templates + "/vote.html";
    std::filesystem::remove(file);
    bool directory = c.text && std::string(c.text) == "/";
    if (directory)
      std::filesystem::create_directory(file);
    else if (c.text)
      testkit::writeFile(file, c.text);
    s.start();
    std::string message = failedPage(s);
    std::string starts = c.starts;
    if (size_t at = starts.find("TEMPLATES"); at != std::string::npos)
      starts.replace(at, 9, s.templates);
    if (c.then.empty()) {
      EXPECT_EQ(message, starts) << c.what << "\n" << s.log();
    } else {
      // The column, the engine's type names and its bounds text are its own.
      EXPECT_EQ(message.substr(0, starts.size()), starts) << c.what << "\n" << s.log();
      EXPECT_NE(message.find(c.then, starts.size()), std::string::npos) << c.what << "\n"
                                                                        << message;
    }

    // The failure ends only that connection: a sound template serves the next one.
    if (directory) std::filesystem::remove(file);
    testkit::writeFile(file, "fine");
    EXPECT_EQ(testkit::get(s.socket, "/").body, "fine") << c.what;
  }
}

// How many handler-failure entries of an unnamed peer with exactly `message` the log holds.
size_t panicsWith(const std::string& log, const std::string& message) {
  size_t n = 0;
  for (const std::string& line : testkit::lines(log))
    n += line.ends_with("http: panic serving @: " + message);
  return n;
}

// What the service's descriptors point at, except the database file: the pool opens a further
// connection when draws happen to overlap, and keeps up to two idle ones.
std::multiset<std::string> descriptorsBesidesTheDatabase(const testkit::Service& s) {
  std::multiset<std::string> held;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(s.proc.pid) + "/fd", ec)) {
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!target.starts_with(s.db)) held.insert(target);
  }
  return held;
}

// A vote.html that is not an ordinary file fails each request the way a missing one does, at
// once, and leaves the service holding what it held before: no descriptor kept open, no worker
// stuck in an open that waits for a writer, no memory grown to the size of a device.
TEST(VotePage, TemplateFilesThatAreNotOrdinaryFailLikeAMissingOne) {
  testkit::Service s;
  std::string file = s.templates + "/vote.html";
  s.start();
  ASSERT_EQ(testkit::get(s.socket, "/health").body, "healthy");
  testkit::writeFile(file, "warm");
  auto threeAtOnce = [&](const std::function<void()>& visit) {
    std::vector<std::thread> visitors;
    for (int i = 0; i < 3; ++i) visitors.emplace_back(visit);
    for (auto& v : visitors) v.join();
  };
  // The baseline counts what three pages at once make on first use (workers, a second database
  // connection).
  threeAtOnce([&] { EXPECT_EQ(testkit::get(s.socket, "/").body, "warm"); });
  testkit::Usage before = testkit::steady(s.proc.pid, 500);
  std::multiset<std::string> held = descriptorsBesidesTheDatabase(s);

  struct Case {
    const char* what;
    std::string reason;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a link to /dev/zero", "not a regular file",
       [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"a FIFO without a writer", "not a regular file",
       [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
      {"a sparse file one byte over 64 MiB", "file too large",
       [&] {
         testkit::writeFile(file, "");
         ASSERT_EQ(truncate(file.c_str(), (off_t(64) << 20) + 1), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    c.place();
    std::string message = "read " + file + ": " + c.reason;
    size_t earlier = panicsWith(s.log(), message);
    threeAtOnce([&] { EXPECT_EQ(testkit::exchange(s.socket, pageRequest), ""); });
    for (int i = 0; i < 1000 * testkit::timeScale() && panicsWith(s.log(), message) < earlier + 3;
         ++i)
      usleep(10000);
    EXPECT_EQ(panicsWith(s.log(), message), earlier + 3) << s.log();
    // Threads and descriptors settle back once the connections are gone (descriptors counted
    // below without the database's).
    testkit::Usage threadsOnly = before;
    threadsOnly.fds = SIZE_MAX;
    testkit::Usage after = testkit::settle(s.proc.pid, threadsOnly);
    EXPECT_LE(after.threads, before.threads);
    std::multiset<std::string> now = descriptorsBesidesTheDatabase(s);
    for (int i = 0; i < 300 * testkit::timeScale() && now.size() > held.size(); ++i) {
      usleep(10000);
      now = descriptorsBesidesTheDatabase(s);
    }
    EXPECT_LE(now.size(), held.size());
    for (const std::string& target : now)
      EXPECT_TRUE(target != file && target != "/dev/zero") << target << " is still open";
    EXPECT_EQ(testkit::get(s.socket, "/health").body, "healthy");
  }
  std::filesystem::remove(file);
  testkit::writeFile(file, "fine");
  EXPECT_EQ(testkit::get(s.socket, "/").body, "fine");
}

// The operator's ways of changing the page while it is served: replacing the file by a rename
// while visitors fetch it gives each of them one version whole, never a failure or a mix; a
// link to an ordinary file is followed.
TEST(VotePage, TemplateReplacedWhileServedGivesOneVersionWhole) {
  testkit::Service s;
  std::string file = s.templates + "/vote.html";
  // One of them longer than one read of the file, so that a torn read would show.
  const std::string versions[] = {"short {{len .}}", std::string(200000, 'L') + "{{len .}}"};
  testkit::writeFile(file, versions[0]);
  s.start();
  std::atomic<bool> done{false};
  std::thread editor([&] {
    for (int round = 0; round < 300; ++round) {
      testkit::writeFile(file + ".new", versions[round % 2]);
      std::filesystem::rename(file + ".new", file);
    }
    done = true;
  });
  std::vector<std::thread> visitors;
  std::atomic<int> pages{0};
  for (int v = 0; v < 4; ++v)
    visitors.emplace_back([&] {
      while (!done) {
        testkit::Response r = testkit::get(s.socket, "/");
        ASSERT_EQ(r.status, 200) << s.log();
        EXPECT_TRUE(r.body == "short 2" || r.body == versions[1].substr(0, 200000) + "2")
            << r.body.size() << " bytes";
        ++pages;
      }
    });
  editor.join();
  for (auto& v : visitors) v.join();
  EXPECT_GT(pages.load(), 0);
  EXPECT_EQ(s.log().find("http: panic serving"), std::string::npos) << s.log();

  testkit::writeFile(s.dir / "elsewhere.html", "linked {{len .}}");
  std::filesystem::remove(file);
  std::filesystem::create_symlink(s.dir / "elsewhere.html", file);
  EXPECT_EQ(testkit::get(s.socket, "/").body, "linked 2");
}

TEST(VotePage, TooFewFruitsAbandonTheRequest) {
  struct Case {
    const char* what;
    const char* fruits;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"one fruit", R"([{"name":"apple","img":"apple.png"}])",
       "the vote page needs at least two fruits with different names"},
      {"empty table", "[]", "sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    testkit::Service s;
    testkit::writeFile(s.fruits, c.fruits);
    s.start();
    EXPECT_EQ(failedPage(s), c.message) << c.what << "\n" << s.log();
    EXPECT_TRUE(s.proc.running()) << c.what;
  }
}

// The bundled example runs as an operator would start it: both fruits with their pictures and
// a button each that sends the choice back.
TEST(VotePage, ExamplePage) {
  testkit::Service s;
  s.fruits = testkit::sourceDir() + "/examples/fruits.json";
  s.templates = testkit::sourceDir() + "/examples/templates";
  s.start();
  testkit::Response r = testkit::get(s.socket, "/");
  ASSERT_EQ(r.status, 200) << s.log();
  EXPECT_EQ(r.body.find("{{"), std::string::npos);
  std::set<std::string> choices;
  const std::string mark = "name=\"contestant\" value=\"";
  for (size_t at = r.body.find(mark); at != std::string::npos; at = r.body.find(mark, at)) {
    at += mark.size();
    choices.insert(r.body.substr(at, r.body.find('"', at) - at));
  }
  EXPECT_EQ(choices.size(), 2u) << r.body;
  size_t pictures = 0;
  for (size_t at = r.body.find("src=\"data:image/svg+xml,"); at != std::string::npos;
       at = r.body.find("src=\"data:image/svg+xml,", at + 1))
    ++pictures;
  EXPECT_EQ(pictures, 2u) << r.body;

  // What the browser sends when the first button is pressed.
  std::string choice = *choices.begin();
  std::string body = "contestant=" + choice;
  testkit::Response voted =
      testkit::request(s.socket,
                       "POST / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(voted.status, 200);
  EXPECT_NE(s.log().find(": contestants: " + choice + "\n"), std::string::npos) << s.log();
}

}  // namespace
