#include "web/vote.h"

#include <optional>
#include <stdexcept>
#include <string>

#include "log/log.h"
#include "store/store.h"
#include "tmpl/tmpl.h"
#include "web/page.h"

namespace {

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
  logPrint("contestants:", logEscaped(contenders));

  // On the event loop a draw must not wait for a lock that another process holds: it fails at
  // once, having had no effect, and the whole page is done again on a worker, which waits.
  bool onLoop = http::runsOnLoop(r);
  std::optional<sql::NoWait> noWait;
  if (onLoop) noWait.emplace();
  Fruit fruitOne, fruitTwo;
  try {
    // The draws follow each other at once, so they take one connection from the pool between
    // them: on many cores, fewer takers at a time means fewer connections opened and closed.
    sql::OneConnection draws(ctx.db);
    fruitOne = randomFruit(ctx.db);
    fruitTwo = drawOther(ctx.db, fruitOne);
  } catch (const sql::Busy&) {
    if (onLoop) throw http::HandOff{};
    throw;
  }
  noWait.reset();

  w.header().set("Content-Type", "text/html");

  tmpl::Template set = loadVoteTemplate(ctx.templatePath);
  tmpl::Value data = voteData(fruitOne, fruitTwo);
  tmpl::execute(set, "vote.html", data, [&w](std::string_view piece) { w.write(piece); });
}
