// pairbooth-check-template against the service itself: for the same template directory and
// fruits, the checker must pass what the page serves and fail, in the service's own words,
// what the page fails on.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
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

const std::string noFruits =
    "not checked: the service's fruits: no FRUITS given, so the page ran over two examples only "
    "(\"Apple\" and \"Cherry\")\n";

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
    // The account is the test's own, whose read the checker's own read already is.
    std::string user = "--user=" + testkit::currentUser();
    Checked got = check({user, s.templates, s.fruits});
    EXPECT_EQ(got.out, "") << c.what;
    EXPECT_EQ(got.status, c.sound ? 0 : 1) << c.what << ": " << got.err;
    EXPECT_EQ(got.err, c.sound ? "" : logged + "\n") << c.what;
    // Without the fruits file a page that passes over the examples is not called sound.
    got = check({user, s.templates});
    EXPECT_EQ(got.out, "") << c.what;
    EXPECT_EQ(got.status, c.sound ? 3 : 1) << c.what << ": " << got.err;
    EXPECT_EQ(got.err, c.sound ? noFruits : logged + "\n") << c.what;
  }
  EXPECT_TRUE(s.proc.running()) << s.log();
}

TEST(CheckTemplate, RunsOverTheFruitsAsTheStoreKeepsThem) {
  // Each template fails unless every fruit it is given is one that the store would hold for the
  // file, as the store would hold it; without a fruits file the checker's examples make each
  // one fail.
  struct Case {
    const char* what;
    std::string fruits;
    std::string vote;
  } cases[] = {
      {"a repeated name is stored once, the first wins",
       R"([{"name":"kiwi","img":"k1"},{"name":"kiwi","img":"k2"},{"name":"fig"}])",
       R"({{range .}}{{if and (eq .Name "kiwi") (ne .Img "k1")}}{{.X}}{{end}})"
       R"({{if not (or (eq .Name "kiwi") (eq .Name "fig"))}}{{.X}}{{end}}{{end}})"
       R"({{if eq (index . 0).Name (index . 1).Name}}{{.X}}{{end}})"},
      {"the stored rating, not the file's", R"([{"name":"kiwi","elo":7},{"name":"fig","elo":9}])",
       R"({{range .}}{{if ne .Elo 1400}}{{.X}}{{end}})"
       R"({{if not (or (eq .Name "kiwi") (eq .Name "fig"))}}{{.X}}{{end}}{{end}})"},
      {"keys in any case", R"([{"NAME":"kiwi","IMG":"k.png"},{"Name":"fig","iMg":"f.png"}])",
       R"({{range .}}{{if not (or (eq .Img "k.png") (eq .Img "f.png"))}}{{.X}}{{end}}{{end}})"},
  };
  for (auto& c : cases) {
    testkit::TempDir dir;
    fs::create_directory(dir / "t");
    testkit::writeFile(dir / "t/vote.html", c.vote);
    testkit::writeFile(dir / "fruits.json", c.fruits);
    std::string user = "--user=" + testkit::currentUser();
    Checked with = check({user, dir / "t", dir / "fruits.json"});
    EXPECT_EQ(with.status, 0) << c.what << ": " << with.err;
    EXPECT_EQ(with.err, "") << c.what;
    Checked without = check({user, dir / "t"});
    EXPECT_EQ(without.status, 1) << c.what;
    EXPECT_NE(without.err.find("can't evaluate field X"), std::string::npos) << without.err;
  }
}

// The fruits file of `names`, each with a picture named after it.
std::string fruitsOf(const std::vector<std::string>& names) {
  std::string json = "[";
  for (const std::string& n : names)
    json += (json.size() > 1 ? "," : "") + std::string(R"({"name":")") + n + R"(","img":")" + n +
            R"(.png"})";
  return json + "]";
}

// "f00", "f01", ... : `n` names in file order.
std::vector<std::string> numberedNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back((i < 10 ? "f0" : "f") + std::to_string(i));
  return names;
}

TEST(CheckTemplate, FailsWhenALaterFruitBreaksThePage) {
  // Pages that break only when a fruit beyond the first two is drawn. The service is asked for
  // pages until it draws that fruit; the checker must fail with the words it logs then, and name
  // the first pair, in its order, that breaks the page.
  const std::vector<std::string> three = {"apple", "pear", "quince"};
  struct Case {
    const char* what;
    std::vector<std::string> fruits;
    std::string vote;
    std::string pair;  // the line that names the failing pair
  } cases[] = {
      {"the third fruit in either place", three,
       R"({{range .}}{{if eq .Name "quince"}}{{.Nope}}{{end}}<p>{{.Name}}</p>{{end}})",
       R"((with the fruits "apple" and "quince", pair 2 of 6))"},
      {"the third fruit second", three,
       R"(<p>{{(index . 0).Name}}</p>{{if eq (index . 1).Name "quince"}}{{index . 2}}{{end}})",
       R"((with the fruits "apple" and "quince", pair 2 of 6))"},
      {"the third fruit first", three,
       R"({{with index . 0}}{{if eq .Name "quince"}}{{template "card" .}}{{end}}{{end}})",
       R"((with the fruits "quince" and "apple", pair 5 of 6))"},
      // Too many fruits for every ordered pair: each fruit once in either place.
      {"the last of 100 fruits first", numberedNames(100),
       R"({{if eq (index . 0).Name "f99"}}{{len (index . 0).Elo}}{{end}})",
       R"((with the fruits "f99" and "f00", pair 100 of 100))"},
      {"the last of 100 fruits second", numberedNames(100),
       R"({{if eq (index . 1).Name "f99"}}{{len (index . 1).Elo}}{{end}})",
       R"((with the fruits "f98" and "f99", pair 99 of 100))"},
  };
  for (auto& c : cases) {
    Service s;
    testkit::writeFile(s.fruits, fruitsOf(c.fruits));
    testkit::writeFile(s.templates + "/vote.html", c.vote);
    s.start();
    std::string logged;
    for (int i = 0; i < 5000 && logged.empty() && s.proc.running(); ++i) logged = pageFailure(s);
    ASSERT_NE(logged, "") << c.what << ": the page never failed\n" << s.log();
    Checked got = check({"--user", testkit::currentUser(), s.templates, s.fruits});
    EXPECT_EQ(got.status, 1) << c.what << ": " << got.err;
    EXPECT_EQ(got.err, logged + "\n" + c.pair + "\n") << c.what;
  }
}

TEST(CheckTemplate, RunsEveryOrderedPairUpToItsBound) {
  // 64 fruits make 4032 ordered pairs, all of which run; 65 make 4160, past the bound of 4096,
  // and then each fruit is followed by the next.
  struct Case {
    int fruits;
    std::string first, second;  // the one pair that breaks the page
    std::string pair;
  } cases[] = {
      {64, "f63", "f62", R"((with the fruits "f63" and "f62", pair 4032 of 4032))"},
      {64, "f05", "f40", R"((with the fruits "f05" and "f40", pair 355 of 4032))"},
      {65, "f64", "f00", R"((with the fruits "f64" and "f00", pair 65 of 65))"},
      {65, "f10", "f11", R"((with the fruits "f10" and "f11", pair 11 of 65))"},
  };
  for (auto& c : cases) {
    testkit::TempDir dir;
    fs::create_directory(dir / "t");
    testkit::writeFile(dir / "t/vote.html", "{{if and (eq (index . 0).Name \"" + c.first +
                                                "\") (eq (index . 1).Name \"" + c.second +
                                                "\")}}{{.X}}{{end}}");
    testkit::writeFile(dir / "fruits.json", fruitsOf(numberedNames(c.fruits)));
    Checked got = check({"--user", testkit::currentUser(), dir / "t", dir / "fruits.json"});
    EXPECT_EQ(got.status, 1) << c.pair << ": " << got.err;
    EXPECT_EQ(got.err,
              "template: vote.html:1:68: executing \"vote.html\" at <.X>: can't evaluate field X "
              "in type []Fruit\n" +
                  c.pair + "\n");
  }
}

// An account that every Debian machine has, whose identity stands for the service's account.
constexpr const char* otherAccount = "nobody";

// `program` with `args`, run as `otherAccount` with its group and groups.
testkit::Proc startAsOtherAccount(const std::string& program, std::vector<std::string> args) {
  passwd* pw = getpwnam(otherAccount);
  std::vector<std::string> all = {"--reuid=" + std::string(otherAccount),
                                  "--regid=" + std::to_string(pw ? pw->pw_gid : 65534),
                                  "--init-groups", program};
  all.insert(all.end(), args.begin(), args.end());
  return testkit::start("/usr/bin/setpriv", all);
}

void setfacl(const std::string& entry, const std::string& path) {
  testkit::Proc p = testkit::start("/usr/bin/setfacl", {"-m", entry, path});
  ASSERT_EQ(p.wait(), 0) << p.err();
}

TEST(CheckTemplate, ReadsVoteHtmlAsTheServicesAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can take another account's identity";
  passwd* pw = getpwnam(otherAccount);
  ASSERT_NE(pw, nullptr) << "no account " << otherAccount;
  gid_t accountGroup = pw->pw_gid;
  // The template folder and vote.html, owned by root, as the operator leaves them, in the
  // scratch folder above them; the service runs as the other account and is asked for a page.
  struct Case {
    const char* what;
    mode_t scratchMode, folderMode, fileMode;
    bool accountsGroup;              // folder and file belong to the account's group
    std::string folderAcl, fileAcl;  // an access entry to add, or ""
    bool fromInside;                 // the checker runs in the template folder and is given "."
    bool readable;
  } cases[] = {
      {"readable by all", 0755, 0755, 0644, false, "", "", false, true},
      {"the file for its owner only", 0755, 0755, 0600, false, "", "", false, false},
      {"the folder for its owner only", 0755, 0700, 0644, false, "", "", false, false},
      {"the folder above for its owner only", 0700, 0755, 0644, false, "", "", false, false},
      // From inside, a relative path would not meet the folder above.
      {"the folder above for its owner only, from inside", 0700, 0755, 0644, false, "", "", true,
       false},
      {"readable by all, from inside", 0755, 0755, 0644, false, "", "", true, true},
      {"the file through an entry for the account", 0755, 0755, 0600, false, "", "u:nobody:r",
       false, true},
      {"the folder through an entry for the account", 0755, 0700, 0644, false, "u:nobody:x", "",
       false, true},
      {"an entry that shuts the account out of the folder", 0755, 0755, 0644, false, "u:nobody:-",
       "", false, false},
      {"the account's group", 0755, 0750, 0640, true, "", "", false, true},
  };
  for (auto& c : cases) {
    Service s;
    // The service's own files sit apart, in a folder that the account owns.
    testkit::TempDir own;
    ASSERT_EQ(chmod(own.path.c_str(), 0755), 0);
    fs::create_directory(own / "run");
    ASSERT_EQ(chown((own / "run").c_str(), pw->pw_uid, accountGroup), 0);
    s.socket = own / "run/pairbooth.sock";
    s.db = own / "run/fruits.db";
    fs::rename(s.fruits, own / "fruits.json");
    s.fruits = own / "fruits.json";
    ASSERT_EQ(chmod(s.fruits.c_str(), 0644), 0);
    std::string vote = s.templates + "/vote.html";
    ASSERT_EQ(chmod(vote.c_str(), c.fileMode), 0);
    ASSERT_EQ(chmod(s.templates.c_str(), c.folderMode), 0);
    ASSERT_EQ(chmod(s.dir.path.c_str(), c.scratchMode), 0);
    if (c.accountsGroup) {
      ASSERT_EQ(chown(vote.c_str(), 0, accountGroup), 0);
      ASSERT_EQ(chown(s.templates.c_str(), 0, accountGroup), 0);
    }
    if (!c.folderAcl.empty()) setfacl(c.folderAcl, s.templates);
    if (!c.fileAcl.empty()) setfacl(c.fileAcl, vote);

    s.proc = startAsOtherAccount(testkit::binary(), s.args({"--users", otherAccount}));
    ASSERT_TRUE(s.proc.waitForErr("serving http...")) << c.what << "\n" << s.log();
    std::string logged = pageFailure(s);
    EXPECT_EQ(logged.empty(), c.readable) << c.what << ": " << logged;

    testkit::ProcOptions inside;
    if (c.fromInside) inside.cwd = s.templates;
    std::string dir = c.fromInside ? "." : s.templates;
    for (std::string user : {otherAccount, "root"}) {
      testkit::Proc p = testkit::start(CHECKER_BINARY, {"--user", user, dir, s.fruits}, inside);
      // As root the checker reads everything; only the account's read tells these apart.
      bool passes = c.readable || user == "root";
      EXPECT_EQ(p.wait(hangLimitMs), passes ? 0 : 1) << c.what << ", " << user << ": " << p.err();
      EXPECT_EQ(p.err(), passes ? "" : logged + "\n(read as the user nobody)\n")
          << c.what << ", " << user;
    }
  }
}

TEST(CheckTemplate, SaysWhatItCouldNotCheck) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the rows run the checker as another account, which needs root";
  testkit::TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  fs::create_directory(dir / "sound");
  testkit::writeFile(dir / "sound/vote.html", "{{range .}}{{.Name}}{{end}}");
  fs::create_directory(dir / "broken");
  testkit::writeFile(dir / "broken/vote.html", "{{range .}}{{.name}}{{end}}");
  const std::string fruits = dir / "fruits.json";
  testkit::writeFile(fruits, R"([{"name":"kiwi"},{"name":"fig"}])");
  ASSERT_EQ(chmod(fruits.c_str(), 0644), 0);
  const std::string brokenMessage =
      "template: vote.html:1:13: executing \"vote.html\" at <.name>: can't evaluate field name in "
      "type Fruit\n";
  const std::string noSuchUser =
      "not checked: no user pb-no-such-account on this machine (name the service's account with "
      "--user)\n";
  struct Case {
    const char* what;
    bool asOtherAccount;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {"an account that does not exist",
       false,
       {"--user=pb-no-such-account", dir / "sound", fruits},
       3,
       noSuchUser},
      {"a broken page, and an account that does not exist",
       false,
       {"--user", "pb-no-such-account", dir / "broken", fruits},
       1,
       brokenMessage + noSuchUser},
      {"an account that does not exist, no fruits file",
       false,
       {"--user", "pb-no-such-account", dir / "sound"},
       3,
       noSuchUser + noFruits},
      {"not root",
       true,
       {"--user", "www-data", dir / "sound", fruits},
       3,
       "not checked: reading as the user www-data needs root (run the checker as root or as "
       "www-data)\n"},
      {"the account itself", true, {"--user", otherAccount, dir / "sound", fruits}, 0, ""},
      {"the account itself, no fruits file",
       true,
       {"--user", otherAccount, dir / "sound"},
       3,
       noFruits},
      {"the account itself, a broken page",
       true,
       {"--user", otherAccount, dir / "broken", fruits},
       1,
       brokenMessage},
  };
  for (auto& c : cases) {
    testkit::Proc p = c.asOtherAccount ? startAsOtherAccount(CHECKER_BINARY, c.args)
                                       : testkit::start(CHECKER_BINARY, c.args);
    EXPECT_EQ(p.wait(hangLimitMs), c.status) << c.what << ": " << p.err();
    EXPECT_EQ(p.err(), c.err) << c.what;
    EXPECT_EQ(p.out(), "") << c.what;
  }
  // Without --user the account is the package's, pairbooth; on a machine without it (a
  // developer's) that is said.
  if (getpwnam("pairbooth") == nullptr) {
    Checked got = check({dir / "sound", fruits});
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.err,
              "not checked: no user pairbooth on this machine (name the service's account with "
              "--user)\n");
  }
}

// The service reads its fruits file at start-up as its account: one that the account cannot
// read fails the start, and the checker, run as root, says so in the start-up's words.
TEST(CheckTemplate, ReadsTheFruitsFileAsTheServicesAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can take another account's identity";
  passwd* pw = getpwnam(otherAccount);
  ASSERT_NE(pw, nullptr) << "no account " << otherAccount;
  Service s;
  testkit::TempDir own;
  ASSERT_EQ(chmod(own.path.c_str(), 0755), 0);
  fs::create_directory(own / "run");
  ASSERT_EQ(chown((own / "run").c_str(), pw->pw_uid, pw->pw_gid), 0);
  s.socket = own / "run/pairbooth.sock";
  s.db = own / "run/fruits.db";
  ASSERT_EQ(chmod(s.dir.path.c_str(), 0755), 0);
  ASSERT_EQ(chmod(s.templates.c_str(), 0755), 0);
  ASSERT_EQ(chmod((s.templates + "/vote.html").c_str(), 0644), 0);
  ASSERT_EQ(chmod(s.fruits.c_str(), 0600), 0);  // root's alone

  s.proc = startAsOtherAccount(testkit::binary(), s.args({"--users", otherAccount}));
  ASSERT_EQ(s.proc.wait(hangLimitMs), 2) << s.log();
  std::string fatalLine = testkit::lines(s.log()).back();
  Checked got = check({"--user", otherAccount, s.templates, s.fruits});
  EXPECT_EQ(got.status, 2) << got.err;
  std::string message = got.err.substr(0, got.err.find('\n'));
  EXPECT_EQ(message, "open " + s.fruits + ": permission denied");
  EXPECT_TRUE(testkit::isLogLine(fatalLine, "*", message)) << fatalLine;
  EXPECT_EQ(got.err, message + "\n(read as the user nobody)\n");

  // Readable for the account, the same files pass.
  ASSERT_EQ(chmod(s.fruits.c_str(), 0644), 0);
  got = check({"--user", otherAccount, s.templates, s.fruits});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.err, "");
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
  } cases[] = {{{}},
               {{dir.path, dir / "fruits.json", "extra"}},
               {{"-x"}},
               {{"--template", dir.path}},
               {{"--user"}},
               {{"--user", "root"}},
               {{"--user=root"}},
               {{"--user", "", dir.path}},
               {{"--user=", dir.path}},
               {{dir.path, "--user", "root"}}};
  for (auto& c : cases) {
    Checked got = check(c.args);
    EXPECT_EQ(got.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "usage: pairbooth-check-template [--user NAME] DIR [FRUITS]\n");
  }
  Checked help = check({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: pairbooth-check-template [--user NAME] DIR [FRUITS]\n"))
      << help.out;
  EXPECT_EQ(help.err, "");
  Checked version = check({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pairbooth-check-template " PB_PROJECT_VERSION "\n");
  EXPECT_EQ(version.err, "");
}

}  // namespace
