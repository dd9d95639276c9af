/*
 * Logs the submitted choice first, so a later failure still leaves it logged, then renders two
 * drawn fruits through the template.
 */
#include "web/vote.h"

#include <string>

#include "log/log.h"
#include "tmpl/tmpl.h"
#include "web/page.h"

void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  http::Form form = http::parseForm(r);
  std::string contenders(http::formValue(form, "contestant"));
  logPrint("contestants:", logEscaped(contenders));

  Fruit fruitOne, fruitTwo;
  drawContestants(ctx.db, fruitOne, fruitTwo);

  w.header().set("Content-Type", "text/html");

  // A read or parse error is raised here, before any piece of the body is written.
  tmpl::Template set = loadVoteTemplate(ctx.templatePath);
  tmpl::Value data = voteData(std::move(fruitOne), std::move(fruitTwo));
  tmpl::execute(set, "vote.html", data, [&w](std::string_view piece) { w.write(piece); });
}
