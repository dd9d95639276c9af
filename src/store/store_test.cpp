/*
 * Checks table creation, fruits parsing, seeding and drawing against real SQLite files in a folder
 * made for each test. Errors that are thrown come back as text through `failure` and are compared
 * word for word, while errors that end the process run in a forked child, whose exit status and
 * last line of standard error are matched. A second, raw SQLite connection plants rows, tables and
 * triggers that the store itself would not write. `rows` and `show` flatten a table or a parsed
 * list into one string, so that one comparison covers content, order and count.
 */
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "sql/pool.h"
#include "store/seed.h"
#include "store/store.h"
#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::failure;

// The temporary stream closes at the end of the statement, so the text is on disk before the
// caller hands the path on. An existing file is truncated, which lets a test reuse one name.
void writeFile(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Appends the same parameter as the service's start-up does, so the tests run under the same
// connection settings.
sql::DB openStore(const std::string& file) {
  return sql::open(file + "?_foreign_keys=on");
}

// Another program's connection: writes behind the store's back.
void outside(const std::string& file, const std::string& statements) {
  sqlite3* conn = nullptr;
  // A failed ASSERT returns from this helper only; the calling test goes on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &conn), SQLITE_OK);
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(conn, statements.c_str(), nullptr, nullptr, &err), SQLITE_OK)
      << (err ? err : "");
  // The message is allocated by SQLite and must go back through its own free function, which
  // accepts null when there was no error.
  sqlite3_free(err);
  sqlite3_close(conn);
}

// Every row as "name|img|elo", in name order, with NULL shown as "NULL".
std::string rows(sql::DB& db) {
  std::string all;
  // Over an empty table group_concat gives NULL, which cannot be read into a string, so the outer
  // coalesce turns it into "". Names sort by bytes: the empty name comes first, and "Pear" stands
  // before "apple".
  sql::queryRow(db,
                "SELECT coalesce(group_concat(r, ' '), '') FROM (SELECT coalesce(name, 'NULL') "
                "|| '|' || coalesce(img, 'NULL') || '|' || coalesce(elo, 'NULL') AS r FROM "
                "fruits ORDER BY name)",
                {}, {&all});
  return all;
}

// A death-test pattern that matches `text` literally at the end of standard error.
std::string endsWith(std::string_view text) {
  std::string re;
  for (char c : text) {
    // Without the backslash a dot in a message would match any character: "1.5" becomes "1\.5",
    // which no longer accepts "1x5".
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) re.push_back('\\');
    re.push_back(c);
  }
  // Anchored at the end only, so whatever the child wrote before its last message does not matter.
  return re + "\n$";
}

// Death tests fork; the child starts with a handle of its own, since an SQLite connection must
// not cross a fork.
class Store : public testing::Test {
 protected:
  // The test framework builds a new fixture for each test, so no test sees another's files.
  testkit::TempDir dir;
  // Meant for the statement of a death test, where the handle is then opened inside the child. It
  // does not migrate: the table must already be in the file.
  void seed(const std::string& fruits) {
    sql::DB db = openStore(dir / "f.db");
    seedFruits(db, fruits);
  }
};

// What the table statement makes: the columns with their types, the key and the default rating,
// and the schema text that SQLite keeps in the file for other programs to read.
TEST_F(Store, TableColumnsKeyDefaultAndSchemaText) {
  // The img and elo lines of the statement are indented with 24 spaces, unlike the tabs of the
  // name line.
  const std::string pad(24, ' ');
  sql::DB db = openStore(dir / "f.db");
  migrate(db);
  migrate(db);  // a second run finds the table and changes nothing
  std::string schema;
  sql::queryRow(db, "SELECT group_concat(sql, '|') FROM sqlite_master", {}, {&schema});
  // The stored text loses IF NOT EXISTS and everything after the closing parenthesis, but keeps
  // the whitespace between. Even a change of indentation in the statement therefore fails here.
  EXPECT_EQ(schema, "CREATE TABLE fruits (\n\t\t\tname TEXT PRIMARY KEY,\n" + pad + "img TEXT,\n" +
                        pad + "elo INTEGER DEFAULT 1400\n\t\t)");
  // A TEXT primary key makes SQLite add a unique index of its own. That index has no SQL text, and
  // group_concat skips NULL, which is why the schema text above shows the table alone.
  std::string objects;
  sql::queryRow(db, "SELECT group_concat(type || ':' || name, ' ') FROM sqlite_master", {},
                {&objects});
  EXPECT_EQ(objects, "table:fruits index:sqlite_autoindex_fruits_1");

  std::string columns;  // name:type:default:key position, in table order
  sql::queryRow(db,
                "SELECT group_concat(name || ':' || type || ':' || coalesce(dflt_value, '-') || "
                "':' || pk, ' ') FROM pragma_table_info('fruits')",
                {}, {&columns});
  // The last figure is the column's place in the primary key, counted from 1; 0 means that it is
  // not part of the key.
  EXPECT_EQ(columns, "name:TEXT:-:1 img:TEXT:-:0 elo:INTEGER:1400:0");
  sql::exec(db, "INSERT INTO fruits (name, img) VALUES ('apple', 'a.png')");
  EXPECT_EQ(rows(db), "apple|a.png|1400");  // a row without a rating gets 1400
  EXPECT_EQ(failure([&] { sql::exec(db, "INSERT INTO fruits (name) VALUES ('apple')"); }),
            "UNIQUE constraint failed: fruits.name");
}

TEST_F(Store, AnExistingTableOfAnotherShapeIsLeftAlone) {
  outside(dir / "f.db", "CREATE TABLE fruits (name TEXT); CREATE TABLE other (x);");
  sql::DB db = openStore(dir / "f.db");
  // IF NOT EXISTS looks at the table's name and not at its columns, so the mismatch passes here
  // and surfaces at the first statement that names img.
  migrate(db);
  std::string schema;
  sql::queryRow(db, "SELECT group_concat(sql, '|') FROM sqlite_master", {}, {&schema});
  EXPECT_EQ(schema, "CREATE TABLE fruits (name TEXT)|CREATE TABLE other (x)");
  writeFile(dir / "fruits.json", R"([{"name":"apple"}])");
  EXPECT_EXIT(seed(dir / "fruits.json"), testing::ExitedWithCode(2),
              endsWith("table fruits has no column named img"));
  // The same mismatch is fatal while seeding but only an exception from a draw, which request
  // threads must survive.
  EXPECT_EQ(failure([&] { randomFruit(db); }), "no such column: img");
}

// A fruit whose text gave no rating shows 0, the struct's default; the 1400 comes from the table
// and not from the parser.
std::string show(const std::vector<Fruit>& fruits) {
  std::string out;
  for (const Fruit& f : fruits) {
    if (!out.empty()) out += " ";
    out += f.Name + "|" + f.Img + "|" + std::to_string(f.Elo);
  }
  return out;
}

// Keys match in any letter case but only as a whole, so "img2" is skipped. With repeated keys the
// last one wins, "a", "b", "c" giving "c", while a null leaves the earlier value: elo 5 followed
// by ELO null stays 5. A null element still yields a fruit, and a lone surrogate becomes the
// replacement character.
TEST(FruitsFile, Records) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"[]", ""},
      {" null\n", ""},
      {R"([{"name":"apple","img":"a.png","elo":1400}])", "apple|a.png|1400"},
      {R"([{"NAME":"Pear","Img":"p","eLo":-7,"color":"green","img2":1}])", "Pear|p|-7"},
      {R"([null,{},{"img":"x"}])", "||0 ||0 |x|0"},
      {R"([{"name":"a","name":"b","Name":"c"}])", "c||0"},
      {R"([{"name":"a","name":null,"elo":5,"ELO":null}])", "a||5"},
      {R"([{"name":"a","extra":[1,{"elo":"x"}],"img":"i"}])", "a|i|0"},
      {R"([{"name":"Apple"},{"name":"apple"},{"name":"apple "}])", "Apple||0 apple||0 apple ||0"},
      {R"([{"name":"\u00e9\ud800"}])", "\xC3\xA9\xEF\xBF\xBD||0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(show(parseFruits(c.text)), c.want);
  }
}

// A rating must be written as a plain whole number: 2.0 and 1e3 are refused although their values
// are whole, and 9223372036854775808 is one above the largest int64. Columns count from 1, so in
// the text ending in ", ]" the bracket is character 15.
TEST(FruitsFile, Errors) {
  struct Case {
    std::string_view text, want;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"([{"name":"a"})", "unexpected end of JSON input"},
      {"{}", "cannot read object at the top level as array of Fruit"},
      {R"("apple")", "cannot read string at the top level as array of Fruit"},
      {"12", "cannot read number 12 at the top level as array of Fruit"},
      {"true", "cannot read boolean true at the top level as array of Fruit"},
      {"[1]", "cannot read number 1 at index 0 as Fruit object"},
      {R"([{}, "x"])", "cannot read string at index 1 as Fruit object"},
      {"[null, []]", "cannot read array at index 1 as Fruit object"},
      {R"([{"elo":1.5}])", R"(cannot read number 1.5 in key "elo" of Fruit as int64)"},
      {R"([{"elo":2.0}])", R"(cannot read number 2.0 in key "elo" of Fruit as int64)"},
      {R"([{"Elo":1e3}])", R"(cannot read number 1e3 in key "Elo" of Fruit as int64)"},
      {R"([{"elo":"1400"}])", R"(cannot read string in key "elo" of Fruit as int64)"},
      {R"([{"elo":9223372036854775808}])",
       R"(cannot read number 9223372036854775808 in key "elo" of Fruit as int64)"},
      {R"([{"name":1}])", R"(cannot read number 1 in key "name" of Fruit as string)"},
      {R"([{"IMG":{}}])", R"(cannot read object in key "IMG" of Fruit as string)"},
      // The first type error in file order is the one reported.
      {R"([{"elo":"x","name":1}])", R"(cannot read string in key "elo" of Fruit as int64)"},
      {R"([{"name":1},"x"])", R"(cannot read number 1 in key "name" of Fruit as string)"},
      // Syntax is checked over the whole text before any type.
      {R"([{"elo":1.5}, ])",
       "syntax error at line 1, column 15: unexpected ']' where a value should start"},
      {R"({"name":1} x)",
       "syntax error at line 1, column 12: unexpected 'x' after the top-level value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(failure([&] { parseFruits(c.text); }), c.want);
  }
}

TEST_F(Store, ReadingTheFruitsFile) {
  fs::create_directory(dir / "adir");
  writeFile(dir / "f.json", "[]\n");
  EXPECT_EQ(readFruitsFile(dir / "f.json"), "[]\n");
  EXPECT_EQ(readFruitsFile("/dev/null"), "");
  // The slash binds tighter than the plus, so the path is joined first and the message built
  // around it.
  EXPECT_EQ(failure([&] { readFruitsFile(dir / "none.json"); }),
            "open " + dir / "none.json" + ": no such file or directory");
  // Opening a directory for reading succeeds and only the read fails, hence the other prefix.
  EXPECT_EQ(failure([&] { readFruitsFile(dir / "adir"); }),
            "read " + dir / "adir" + ": is a directory");
  // Brackets at both ends of a long run of spaces make a short or misplaced read show in the
  // comparison.
  std::string big(300000, ' ');
  big[0] = '[';
  big.back() = ']';
  writeFile(dir / "big.json", big);
  EXPECT_EQ(readFruitsFile(dir / "big.json"), big);
}

TEST_F(Store, SeedingAcrossARestart) {
  std::string file = dir / "f.db";
  writeFile(dir / "one.json", R"([
    {"name": "apple", "img": "apple-1.png", "elo": 1700},
    {"name": "pear", "img": "pear.png"},
    {"name": "apple", "img": "apple-2.png"},
    null,
    {"img": "nameless.png"},
    {"name": "Pear", "img": ""}
  ])");
  {
    sql::DB db = openStore(file);
    migrate(db);
    seedFruits(db, dir / "one.json");
    // Six elements leave four rows. The second apple is ignored, so the first picture stays, and
    // its rating of 1700 is not stored. The null element takes the empty name with an empty
    // picture, so the nameless one after it is a duplicate and is dropped. Keys compare by bytes,
    // which keeps "Pear" and "pear" apart.
    EXPECT_EQ(rows(db), "||1400 Pear||1400 apple|apple-1.png|1400 pear|pear.png|1400");
    // Missing values must be stored as empty text and not as NULL, since a draw fails on a NULL
    // column.
    std::string types;
    sql::queryRow(db, "SELECT group_concat(typeof(name) || typeof(img)) FROM fruits", {}, {&types});
    EXPECT_EQ(types, "texttext,texttext,texttext,texttext");
  }
  writeFile(dir / "two.json", R"([{"name": "apple", "img": "changed.png"}, {"name": "kiwi"}])");
  // The first handle went with its block, so this one stands for a new start on the same file.
  sql::DB db = openStore(file);
  migrate(db);
  seedFruits(db, dir / "two.json");
  // Only kiwi is new. The changed picture of apple is ignored, because seeding never updates a
  // row.
  EXPECT_EQ(rows(db), "||1400 Pear||1400 apple|apple-1.png|1400 kiwi||1400 pear|pear.png|1400");
  // An empty list and null insert nothing.
  for (std::string_view empty : {"[]", "null"}) {
    writeFile(dir / "empty.json", empty);
    seedFruits(db, dir / "empty.json");
  }
  EXPECT_EQ(rows(db), "||1400 Pear||1400 apple|apple-1.png|1400 kiwi||1400 pear|pear.png|1400");
}

TEST_F(Store, SeedingFailuresAreFatalAndKeepEarlierRows) {
  std::string file = dir / "f.db";
  sql::DB db = openStore(file);
  migrate(db);
  // A bad file inserts nothing, whatever stands before the error.
  writeFile(dir / "bad.json", R"([{"name":"apple"},{"name":"pear","elo":1.5}])");
  // The whole file is parsed before the first insert, so the apple in front of the bad rating is
  // not stored either.
  EXPECT_EXIT(seed(dir / "bad.json"), testing::ExitedWithCode(2),
              endsWith(R"(cannot read number 1.5 in key "elo" of Fruit as int64)"));
  // /dev/null reads as empty text, which is not a JSON value. A file meant to add no fruits has to
  // hold [] or null.
  EXPECT_EXIT(seed("/dev/null"), testing::ExitedWithCode(2),
              endsWith("unexpected end of JSON input"));
  EXPECT_EXIT(seed(dir / "none.json"), testing::ExitedWithCode(2),
              endsWith("open " + dir / "none.json" + ": no such file or directory"));
  EXPECT_EXIT(seed(dir.path), testing::ExitedWithCode(2),
              endsWith("read " + dir.path + ": is a directory"));
  // The children wrote, if at all, to the same file, so the parent's own handle can tell what they
  // left behind.
  EXPECT_EQ(rows(db), "");
  // An insert that fails stops seeding; the rows before it stay.
  outside(file,
          "CREATE TRIGGER no_kiwi BEFORE INSERT ON fruits WHEN NEW.name = 'kiwi' "
          "BEGIN SELECT RAISE(ABORT, 'no kiwis here'); END;");
  writeFile(dir / "kiwi.json", R"([{"name":"apple"},{"name":"kiwi"},{"name":"pear"}])");
  // The trigger's abort is an error even under INSERT OR IGNORE, which passes over duplicate names
  // only. Apple was committed by its own statement before, and pear is not reached.
  EXPECT_EXIT(seed(dir / "kiwi.json"), testing::ExitedWithCode(2), endsWith("no kiwis here"));
  EXPECT_EQ(rows(db), "apple||1400");
}

TEST_F(Store, StartUpFailuresOfTheDatabase) {
  writeFile(dir / "junk.db", std::string(8192, 'j'));
  struct Case {
    std::string connectionString, want;
  } cases[] = {
      {dir / "missing/f.db?_foreign_keys=on",
       "unable to open database file: no such file or directory"},
      {dir / "junk.db?_foreign_keys=on", "file is not a database"},
      {dir / "f.db?x=1;y=2?_foreign_keys=on",
       "invalid connection string parameter \"x=1;y=2?_foreign_keys=on\": ';' is not a separator"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connectionString);
    // Opening reports none of these errors, not even the malformed parameter. They appear with the
    // first statement, which is where migrate turns them into a fatal end.
    sql::DB db = sql::open(c.connectionString);
    EXPECT_EXIT(migrate(db), testing::ExitedWithCode(2), endsWith(c.want));
  }
  // A failed start must leave nothing on disk, neither a created folder nor a database under the
  // cut-off path.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "f.db"));
}

// Root ignores file modes, so the child gives up its privileges before it touches the file.
TEST_F(Store, AReadOnlyDatabaseFailsAtTheFirstWrite) {
  std::string file = dir / "f.db";
  {
    sql::DB db = openStore(file);
    // The table is made beforehand so that migrate finds it in the child, and the insert is the
    // first statement that has to write.
    migrate(db);
  }
  // After dropping its privileges the child is another user, who must still be able to enter the
  // folder and read both files.
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  // The owner's write bit goes too, for a run without root, where the child keeps its user.
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  writeFile(dir / "fruits.json", R"([{"name":"apple"}])");
  ASSERT_EQ(chmod((dir / "fruits.json").c_str(), 0444), 0);
  // The groups are dropped before the user, since after setuid the process may no longer change
  // them.
  EXPECT_EXIT(
      {
        if (getuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
          // 99 and 98 differ from the awaited 2, so a child that could not set up the denial fails
          // the test instead of passing it.
          _exit(99);
        }
        if (access(file.c_str(), W_OK) == 0) _exit(98);  // the write would not be denied
        sql::DB db = openStore(file);
        migrate(db);
        seedFruits(db, dir / "fruits.json");
      },
      testing::ExitedWithCode(2), endsWith("attempt to write a readonly database"));
  sql::DB db = openStore(file);
  EXPECT_EQ(rows(db), "");
}

TEST_F(Store, DrawReadRules) {
  // SQLite lets each of these in: a TEXT primary key may be NULL, and an INTEGER column keeps
  // 'high' as text and 1400.5 as a real. Blobs are read by their bytes, so x'3132' is the text
  // "12" and gives the rating 12.
  struct Case {
    std::string row, want;
  } cases[] = {
      {"('apple', 'a.png', 1400)", "apple|a.png|1400"},
      {"('', '', 1400)", "||1400"},
      {"(x'6b697769', x'6b2e706e67', x'3132')", "kiwi|k.png|12"},
      {"(NULL, 'a.png', 1400)",
       R"(sql: Scan error on column index 0, name "name": converting NULL to string is unsupported)"},
      {"('apple', NULL, 1400)",
       R"(sql: Scan error on column index 1, name "img": converting NULL to string is unsupported)"},
      {"('apple', 'a.png', NULL)",
       R"(sql: Scan error on column index 2, name "elo": converting NULL to int is unsupported)"},
      {"('apple', 'a.png', 'high')",
       R"(sql: Scan error on column index 2, name "elo": cannot convert stored value "high" to int64: not a base-10 whole number)"},
      {"('apple', 'a.png', 1400.5)",
       R"(sql: Scan error on column index 2, name "elo": cannot convert stored value "1400.5" to int64: not a base-10 whole number)"},
  };
  std::string file = dir / "f.db";
  sql::DB db = openStore(file);
  migrate(db);
  EXPECT_EQ(failure([&] { randomFruit(db); }), "sql: no rows in result set");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    // With a single row in the table the random draw has only one possible outcome.
    outside(file, "DELETE FROM fruits; INSERT INTO fruits VALUES " + c.row + ";");
    // A good draw is thrown as text too, so that success and failure arrive as one string to
    // compare.
    std::string got = failure([&] {
      Fruit f = randomFruit(db);
      throw std::runtime_error(f.Name + "|" + f.Img + "|" + std::to_string(f.Elo));
    });
    EXPECT_EQ(got, c.want);
  }
  // Only draws that land on the bad row fail.
  outside(file,
          "DELETE FROM fruits; INSERT INTO fruits VALUES ('apple', NULL, 1400), "
          "('pear', 'p.png', 1400);");
  // Counts the draws by outcome, good row or error text. With two equally likely rows, 200 draws
  // practically cannot miss one of them.
  std::map<std::string, int> seen;
  for (int i = 0; i < 200; ++i) {
    seen[failure([&] {
      Fruit f = randomFruit(db);
      throw std::runtime_error(f.Name + "|" + f.Img);
    })]++;
  }
  // Checked before the lookups below, because operator[] adds a missing key and would raise the
  // size.
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_GT(seen["pear|p.png"], 0);
  EXPECT_GT(
      seen[R"(sql: Scan error on column index 1, name "img": converting NULL to string is unsupported)"],
      0);
  outside(file, "DROP TABLE fruits;");
  EXPECT_EQ(failure([&] { randomFruit(db); }), "no such table: fruits");
}

TEST_F(Store, HasOtherFruit) {
  std::string file = dir / "f.db";
  sql::DB db = openStore(file);
  migrate(db);
  struct Case {
    std::string rows, name;
    bool want;
  } cases[] = {
      {"", "apple", false},
      {"('apple')", "apple", false},
      {"('apple')", "Apple", true},
      {"('apple')", "pear", true},
      {"('apple'), ('pear')", "apple", true},
      {"('')", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows + " " + c.name);
    // VALUES needs at least one row, so for the empty case the insert is left out altogether.
    outside(file, "DELETE FROM fruits;" +
                      (c.rows.empty() ? "" : "INSERT INTO fruits (name) VALUES " + c.rows + ";"));
    EXPECT_EQ(hasOtherFruit(db, c.name), c.want);
  }
}

TEST_F(Store, ManyThreadsDrawAtOnce) {
  std::string file = dir / "f.db";
  std::string list = "[";
  std::set<std::string> names;
  for (int i = 0; i < 12; ++i) {
    std::string name = "fruit" + std::to_string(i);
    names.insert(name);
    list += std::string(i ? "," : "") + R"({"name":")" + name + R"(","img":")" + name + R"(.png"})";
  }
  writeFile(dir / "fruits.json", list + "]");
  sql::DB db = openStore(file);
  migrate(db);
  seedFruits(db, dir / "fruits.json");

  constexpr int threadCount = 32, drawsEach = 50;
  // Sized before the threads start, and each thread appends to its own element only, so the
  // results need no lock.
  std::vector<std::vector<Fruit>> drawn(threadCount);
  std::atomic<int> failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) {
    // The index is captured by value, since the loop changes it while earlier threads are running.
    // The threads spin until all have been created, so that the draws really overlap.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < drawsEach; ++i) {
        // An exception that left a thread's function would end the whole test program, so it is
        // counted and checked after the join.
        try {
          drawn[t].push_back(randomFruit(db));
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  std::set<std::string> seen;
  for (const auto& list : drawn) {
    for (const Fruit& f : list) {
      EXPECT_TRUE(names.count(f.Name)) << f.Name;
      EXPECT_EQ(f.Img, f.Name + ".png");
      EXPECT_EQ(f.Elo, 1400);
      seen.insert(f.Name);
    }
  }
  // In 1600 draws from twelve fruits, missing any one of them is practically impossible.
  EXPECT_EQ(seen, names);
  sql::PoolCounts counts = sql::poolCounts(db);
  EXPECT_LE(counts.idle, sql::maxIdle);
  // With all threads joined no connection is in use, so every open one must be idle. A difference
  // would mean that a draw did not give its connection back.
  EXPECT_EQ(counts.open, counts.idle);
}

// The one slow case: a writer outside holds the lock past the busy time-out.
TEST_F(Store, ADrawWaitsForALockedDatabaseThenFails) {
  std::string file = dir / "f.db";
  writeFile(dir / "fruits.json", R"([{"name":"apple"}])");
  sql::DB db = openStore(file);
  migrate(db);
  seedFruits(db, dir / "fruits.json");
  testkit::DatabaseLock writer(file);
  // Without the lock the draw would simply succeed, so the test stops here with the reason.
  ASSERT_TRUE(writer.held) << writer.error;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure([&] { randomFruit(db); }), "database is locked");
  // Shows that the draw waited instead of failing at once. There is no upper bound, so a slow
  // machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  writer.release();
  // The same handle draws again once the lock is gone: a time-out does not spoil it.
  EXPECT_EQ(randomFruit(db).Name, "apple");
}

}  // namespace
