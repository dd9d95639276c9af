#include "store/store.h"

#include <stdexcept>

#include "file/file.h"
#include "json/json.h"
#include "log/log.h"
#include "store/seed.h"

const std::string_view fruitsTableStatement =
    "\n"
    "\t\tCREATE TABLE IF NOT EXISTS fruits (\n"
    "\t\t\tname TEXT PRIMARY KEY,\n"
    "                        img TEXT,\n"
    "                        elo INTEGER DEFAULT 1400\n"
    "\t\t);\n"
    "\t";

std::string readFruitsFile(const std::string& path) {
  // Whatever the operator names is read as it is (the default /dev/null included): start-up
  // reads it once, in the foreground.
  return file::readWhole(path);
}

std::vector<Fruit> parseFruits(std::string_view text) {
  json::Document doc = json::parse(text);
  std::vector<Fruit> fruits;
  json::Kind top = doc.nodes[0].kind;
  if (top == json::Kind::Null) return fruits;
  if (top != json::Kind::Array) json::throwTypeError(doc, 0, "at the top level", "array of Fruit");
  fruits.reserve(doc.nodes[0].count);
  size_t index = 0;
  json::forEachElement(doc, 0, [&](uint32_t element) {
    Fruit& fruit = fruits.emplace_back();
    json::Kind kind = doc.nodes[element].kind;
    if (kind == json::Kind::Object) {
      json::forEachMember(doc, element, [&](std::string_view key, uint32_t value) {
        if (json::keyMatches(key, "name")) {
          json::readString(doc, value, fruit.Name, "Fruit", key);
        } else if (json::keyMatches(key, "img")) {
          json::readString(doc, value, fruit.Img, "Fruit", key);
        } else if (json::keyMatches(key, "elo")) {
          json::readInt64(doc, value, fruit.Elo, "Fruit", key);
        }
      });
    } else if (kind != json::Kind::Null) {
      json::throwTypeError(doc, element, "at index " + std::to_string(index), "Fruit object");
    }
    ++index;
  });
  return fruits;
}

void migrate(sql::DB& db) {
  logPrint("creating fruits table...");
  try {
    sql::exec(db, fruitsTableStatement);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}

void seedFruits(sql::DB& db, const std::string& fruitsPath) {
  logPrint("seeding fruits (haha)...");
  try {
    std::vector<Fruit> fruits = parseFruits(readFruitsFile(fruitsPath));
    // One autocommit statement per fruit: a failure keeps the rows before it. The file's elo
    // was read, so that a value that is no whole number fails the seeding, but it is not
    // stored: every new fruit starts at the table's default rating, 1400, whatever the file says.
    for (const Fruit& f : fruits) {
      sql::exec(db, "INSERT OR IGNORE INTO fruits (name, img) VALUES (?, ?)", {f.Name, f.Img});
    }
  } catch (const std::exception& e) {
    fatal(e.what());
  }
}

Fruit randomFruit(sql::DB& db) {
  Fruit f;
  sql::queryRow(db, "SELECT name, img, elo FROM fruits ORDER BY RANDOM() LIMIT 1", {},
                {&f.Name, &f.Img, &f.Elo});
  return f;
}

bool hasOtherFruit(sql::DB& db, const std::string& name) {
  int64_t found = 0;
  sql::queryRow(db, "SELECT EXISTS (SELECT 1 FROM fruits WHERE name IS NOT ?)", {name}, {&found});
  return found != 0;
}
