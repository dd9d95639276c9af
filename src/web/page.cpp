#include "web/page.h"

#include "file/file.h"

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
