#include "web/vote.h"

#include <optional>
#include <string>

#include "log/log.h"
#include "tmpl/tmpl.h"
#include "web/page.h"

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
    drawContestants(ctx.db, fruitOne, fruitTwo);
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
