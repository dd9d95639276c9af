// Start-up through the real binary: table creation and seeding on real files, and the fatal
// failures of both.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

struct Launch {
  TempDir dir;
  testkit::Proc proc;
  // Starts with every option but the ones in `options` taken from the scratch folder, and waits.
  int start(std::vector<std::string> options, const testkit::ProcOptions& how = {}) {
    std::vector<std::string> args = {"--socket-path", dir / "s.sock", "--template",
                                     dir.path,        "--users",      testkit::currentUser()};
    args.insert(args.end(), options.begin(), options.end());
    proc = testkit::start(testkit::binary(), args, how);
    return proc.wait();
  }
  bool endsWith(std::string_view text) const {
    std::string err = proc.err();
    std::string want = std::string(text) + "\n";
    return err.size() >= want.size() &&
           err.compare(err.size() - want.size(), want.size(), want) == 0;
  }
};

TEST(StoreStartup, TheDefaultFruitsFileIsEmpty) {
  Launch r;
  ASSERT_EQ(r.start({"--database-path", r.dir / "f.db"}), 2) << r.proc.err();
  EXPECT_TRUE(r.endsWith("unexpected end of JSON input")) << r.proc.err();
  std::string err = r.proc.err();
  size_t migrating = err.find("migrating database...\n");
  size_t creating = err.find("creating fruits table...\n");
  size_t seeding = err.find("seeding fruits (haha)...\n");
  EXPECT_NE(migrating, std::string::npos);
  EXPECT_LT(migrating, creating);
  EXPECT_LT(creating, seeding);
  EXPECT_NE(seeding, std::string::npos);
  EXPECT_EQ(testkit::sqlite(r.dir / "f.db", "SELECT name FROM sqlite_master WHERE type = 'table'"),
            "fruits\n");
  EXPECT_FALSE(fs::exists(r.dir / "s.sock"));
}

TEST(StoreStartup, FatalFailures) {
  struct Case {
    std::string fruits;  // the fruits file's text; "-" for none at all
    std::string dbName;  // in the scratch folder
    std::string want;    // "{dir}" stands for the scratch folder
    bool seeded;         // whether start-up got as far as seeding
  } cases[] = {
      {"[]", "missing/f.db", "unable to open database file: no such file or directory", false},
      {"[]", "junk.db", "file is not a database", false},
      {"[]", "f.db?_fk=maybe&",
       "Invalid _foreign_keys: maybe, expecting boolean value of '0 1 false true no yes off on'",
       false},
      {"-", "f.db", "open {dir}/fruits.json: no such file or directory", true},
      {R"([{"name": "apple",)", "f.db", "unexpected end of JSON input", true},
      {R"([{"name": "apple"},])", "f.db",
       "syntax error at line 1, column 20: unexpected ']' where a value should start", true},
      {R"([{"name": "apple", "elo": 1e3}])", "f.db",
       R"(cannot read number 1e3 in key "elo" of Fruit as int64)", true},
      {R"({"name": "apple"})", "f.db", "cannot read object at the top level as array of Fruit",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbName + " " + c.fruits);
    Launch r;
    testkit::writeFile(r.dir / "junk.db", std::string(4096, 'j'));
    if (c.fruits != "-") testkit::writeFile(r.dir / "fruits.json", c.fruits);
    std::string want = c.want;
    if (auto at = want.find("{dir}"); at != std::string::npos) want.replace(at, 5, r.dir.path);
    EXPECT_EQ(r.start({"--database-path", r.dir / c.dbName, "--fruits", r.dir / "fruits.json"}), 2);
    EXPECT_TRUE(r.endsWith(want)) << r.proc.err();
    EXPECT_TRUE(r.proc.err().find("creating fruits table...") != std::string::npos);
    EXPECT_EQ(r.proc.err().find("seeding fruits (haha)...") != std::string::npos, c.seeded);
    EXPECT_FALSE(fs::exists(r.dir / "s.sock"));
  }
}

TEST(StoreStartup, SeedsAcrossRestarts) {
  testkit::Service s;
  testkit::writeFile(s.fruits, R"([{"name":"apple","img":"apple.png","elo":1700},
                                   {"NAME":"pear","Img":"pear.png"},{"name":"apple","img":"x"}])");
  s.start();
  s.proc.kill(SIGTERM);
  s.proc.wait();
  EXPECT_EQ(testkit::sqlite(s.db, "SELECT name, img, elo FROM fruits ORDER BY name"),
            "apple|apple.png|1400\npear|pear.png|1400\n");
  // An outside program adds a row; the next start keeps it with everything else.
  testkit::sqlite(s.db, "INSERT INTO fruits VALUES ('fig', 'fig.png', 1234)");
  testkit::writeFile(s.fruits, R"([{"name":"apple","img":"new.png"},{"name":"kiwi"}])");
  s.start();
  s.proc.kill(SIGTERM);
  s.proc.wait();
  EXPECT_EQ(testkit::sqlite(s.db, "SELECT name, img, elo FROM fruits ORDER BY name"),
            "apple|apple.png|1400\nfig|fig.png|1234\nkiwi||1400\npear|pear.png|1400\n");
}

// Which file a database path opens: the text before its first "?", the whole text when it
// begins with "?" or "file:".
TEST(StoreStartup, DatabasePathForms) {
  struct Case {
    std::string path;  // "{dir}" stands for the scratch folder
    std::string file;  // the file that must appear, relative to the scratch folder
  } cases[] = {
      {"{dir}/plain.db", "plain.db"},
      {"{dir}/cut.db?cache=private", "cut.db"},
      {"", "?_foreign_keys=on"},
      {"file:{dir}/uri.db", "uri.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Launch r;
    std::string path = c.path;
    if (auto at = path.find("{dir}"); at != std::string::npos) path.replace(at, 5, r.dir.path);
    testkit::writeFile(r.dir / "fruits.json", R"([{"name":"apple"}])");
    testkit::ProcOptions how;
    how.cwd = r.dir.path;
    r.proc = testkit::start(
        testkit::binary(),
        {"--socket-path", r.dir / "s.sock", "--template", r.dir.path, "--users",
         testkit::currentUser(), "--fruits", r.dir / "fruits.json", "--database-path", path},
        how);
    ASSERT_TRUE(r.proc.waitForErr("serving http...")) << r.proc.err();
    r.proc.kill(SIGTERM);
    r.proc.wait();
    EXPECT_EQ(testkit::sqlite(r.dir / c.file, "SELECT name FROM fruits"), "apple\n");
  }
}

// Instances that start together on one new database file: each creates the table and seeds the
// same fruits, each insert its own autocommit transaction, while the others write too. Every
// instance must come up, and every fruit must be there once.
TEST(StoreStartup, ConcurrentInstancesSeedOneFile) {
  constexpr int instances = 6;
  constexpr int fruitCount = 200;  // enough inserts for the seedings to overlap
  TempDir shared;
  std::string fruits = "[", names;
  for (int i = 0; i < fruitCount; ++i) {
    std::string name = "fruit-" + std::to_string(1000 + i);
    fruits +=
        (i ? "," : "") + std::string(R"({"name":")") + name + R"(","img":")" + name + R"(.png"})";
    names += name + "\n";
  }
  fruits += "]";
  testkit::writeFile(shared / "fruits.json", fruits);
  std::vector<testkit::Proc> procs;
  for (int i = 0; i < instances; ++i) {
    std::string n = std::to_string(i);
    procs.push_back(testkit::start(
        testkit::binary(), {"--socket-path", shared / ("s" + n + ".sock"), "--database-path",
                            shared / "f.db", "--fruits", shared / "fruits.json", "--template",
                            shared.path, "--users", testkit::currentUser()}));
  }
  for (int i = 0; i < instances; ++i) {
    EXPECT_TRUE(procs[i].waitForErr("serving http...", 60000)) << "instance " << i << ":\n"
                                                               << procs[i].err();
  }
  for (auto& p : procs) {
    p.kill(SIGTERM);
    EXPECT_EQ(p.wait(), 0) << p.err();
  }
  EXPECT_EQ(testkit::sqlite(shared / "f.db", "SELECT name FROM fruits ORDER BY name"), names);
  EXPECT_EQ(testkit::sqlite(shared / "f.db", "SELECT count(*), min(elo), max(elo) FROM fruits"),
            std::to_string(fruitCount) + "|1400|1400\n");
}

}  // namespace
