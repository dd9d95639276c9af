#include "web/page.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "file/file.h"
#include "store/store.h"

namespace {

// Built in place, the fruit's texts moved in: a braced list would copy every field twice.
tmpl::Value fruitValue(Fruit&& f) {
  std::vector<std::pair<std::string, tmpl::Value>> fields(3);
  fields[0].first = "Name";
  fields[0].second.v = std::move(f.Name);
  fields[1].first = "Img";
  fields[1].second.v = std::move(f.Img);
  fields[2].first = "Elo";
  fields[2].second.v = f.Elo;
  return tmpl::record("Fruit", std::move(fields));
}

}  // namespace

// A FIFO, a device or a huge sparse file in its place must fail like a missing file rather than
// hold a worker or the process's memory.
constexpr file::ReadLimits templateLimits{.regularOnly = true, .maxBytes = tmpl::maxMemory};

std::string readTemplateFile(const std::string& path) {
  return file::readWhole(path, templateLimits);
}

constexpr size_t keptTemplateRoom = 64 << 10;

tmpl::Template loadVoteTemplate(const std::string& templateDir) {
  // The file is read afresh every time; only the room for its path and bytes stays with the
  // thread (the parse keeps nothing of the text), so that a page allocates nothing for them. A
  // page-sized room only: the room a large file needed goes when its read or parse is done.
  thread_local std::string path, text;
  struct Release {
    ~Release() {
      if (text.capacity() > keptTemplateRoom) std::string().swap(text);
    }
  } release;
  path.assign(templateDir).append("/vote.html");
  file::readWholeInto(path, templateLimits, text);
  return tmpl::parse("vote.html", text);
}

tmpl::Value voteData(Fruit one, Fruit two) {
  tmpl::List fruits;
  fruits.reserve(2);
  fruits.push_back(fruitValue(std::move(one)));
  fruits.push_back(fruitValue(std::move(two)));
  return tmpl::list(std::move(fruits));
}

void drawContestants(sql::DB& db, Fruit& one, Fruit& two) {
  one = randomFruit(db);
  two = randomFruit(db);
  int repeats = 0;
  while (two.Name == one.Name) {
    if (++repeats % repeatsBeforeCheck == 0 && !hasOtherFruit(db, one.Name))
      throw std::runtime_error("the vote page needs at least two fruits with different names");
    two = randomFruit(db);
  }
}
