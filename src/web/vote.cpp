#include "web/vote.h"

#include <optional>
#include <string>

#include "log/log.h"
#include "tmpl/tmpl.h"
#include "web/page.h"

namespace {

void leaveForLock(void* request) {
  http::leaveLoop(*static_cast<http::Request*>(request));
}

}  // namespace

void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  http::Form form = http::parseForm(r);
  std::string contenders(http::formValue(form, "contestant"));
  logPrint("contestants:", logEscaped(contenders));

  // On the event loop a draw must not wait for a lock that another process holds: the statement
  // that meets one has had no effect, the page leaves the loop, and the statement runs again,
  // waiting as it would anywhere else.
  std::optional<sql::NoWait> noWait;
  if (http::runsOnLoop(r)) noWait.emplace(leaveForLock, &r);
  Fruit fruitOne, fruitTwo;
  drawContestants(ctx.db, fruitOne, fruitTwo);
  noWait.reset();

  w.header().set("Content-Type", "text/html");

  tmpl::Template set = loadVoteTemplate(ctx.templatePath);
  tmpl::Value data = voteData(fruitOne, fruitTwo);
  tmpl::execute(set, "vote.html", data, [&w](std::string_view piece) { w.write(piece); });
}
