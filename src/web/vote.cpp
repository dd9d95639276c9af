#include "web/vote.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "log/log.h"
#include "store/store.h"
#include "tmpl/tmpl.h"

namespace {

// "OP PATH: reason", with the system's reason in lower case as log readers expect it.
[[noreturn]] void throwFileError(const char* op, const std::string& path, int error) {
  std::string reason = std::strerror(error);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  throw std::runtime_error(std::string(op) + " " + path + ": " + reason);
}

// The operator edits the template while the service runs, so it is read afresh every time.
std::string readWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwFileError("open", path, errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throwFileError("read", path, error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

tmpl::Value fruitValue(const Fruit& f) {
  return tmpl::record(
      "Fruit",
      {{"Name", tmpl::Value{f.Name}}, {"Img", tmpl::Value{f.Img}}, {"Elo", tmpl::Value{f.Elo}}});
}

// A second fruit whose name differs from `first`. With a single name in the table the redraw
// could go on for ever, so a repeat asks the store whether another name exists at all.
Fruit drawOther(sql::DB& db, const Fruit& first) {
  Fruit second = randomFruit(db);
  bool redrawn = false;
  while (second.Name == first.Name) {
    if (redrawn && !hasOtherFruit(db, first.Name))
      throw std::runtime_error("the vote page needs at least two fruits with different names");
    second = randomFruit(db);
    redrawn = true;
  }
  return second;
}

}  // namespace

void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  http::Form form = http::parseForm(r);
  std::string contenders(http::formValue(form, "contestant"));
  logPrint("contestants:", logEscape(contenders));

  Fruit fruitOne = randomFruit(ctx.db);
  Fruit fruitTwo = drawOther(ctx.db, fruitOne);

  w.header().set("Content-Type", "text/html");

  std::string templateFile = ctx.templatePath + "/vote.html";
  tmpl::Template set = tmpl::parse("vote.html", readWholeFile(templateFile));
  tmpl::Value data = tmpl::list({fruitValue(fruitOne), fruitValue(fruitTwo)});
  tmpl::execute(set, "vote.html", data, [&w](std::string_view piece) { w.write(piece); });
}
