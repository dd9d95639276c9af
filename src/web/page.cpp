#include "web/page.h"

#include <stdexcept>

#include "file/file.h"
#include "store/store.h"

namespace {

tmpl::Value fruitValue(const Fruit& f) {
  return tmpl::record(
      "Fruit",
      {{"Name", tmpl::Value{f.Name}}, {"Img", tmpl::Value{f.Img}}, {"Elo", tmpl::Value{f.Elo}}});
}

}  // namespace

std::string readTemplateFile(const std::string& path) {
  // A FIFO, a device or a huge sparse file in its place must fail like a missing file rather
  // than hold a worker or the process's memory.
  return file::readWhole(path, {.regularOnly = true, .maxBytes = tmpl::maxMemory});
}

tmpl::Template loadVoteTemplate(const std::string& templateDir) {
  return tmpl::parse("vote.html", readTemplateFile(templateDir + "/vote.html"));
}

tmpl::Value voteData(const Fruit& one, const Fruit& two) {
  return tmpl::list({fruitValue(one), fruitValue(two)});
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
