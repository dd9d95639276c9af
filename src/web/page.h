// The vote page's template and data, shared by the page handler and the template checker, so
// that both read, parse and run vote.html in the same way and fail with the same words.
#pragma once

#include <string>

#include "sql/sql.h"
#include "store/fruit.h"
#include "tmpl/tmpl.h"

// The whole of the file at `path`, read afresh (the operator edits it while the service runs).
// Only a regular file of at most tmpl::maxMemory bytes is read, opened without blocking. Raises
// std::runtime_error "OP PATH: reason" (OP is "open" or "read"; the reason is the system's error
// text, "not a regular file" or "file too large"). Any thread.
std::string readTemplateFile(const std::string& path);

// DIR/vote.html read and parsed as the template set "vote.html". Raises the read error above or
// the parser's "template: vote.html:LINE: ..." error. Any thread.
tmpl::Template loadVoteTemplate(const std::string& templateDir);

// The data the page is executed with: the list of the two fruits as records. The fruits are
// taken by value, so that a caller done with them moves their texts in.
tmpl::Value voteData(Fruit one, Fruit two);

// How many draws in a row may give the first fruit's name again before the page asks the store
// whether another name exists at all: with a single name the redraws would never end, while
// with two fruits a run this long comes once in some 65,000 pages, so the check costs nothing.
inline constexpr int repeatsBeforeCheck = 16;

// Draws the page's two fruits: `one`, then `two` drawn again while its name is the first's
// (the first is never drawn again). Every draw is a statement of its own on a connection taken
// from the pool and handed back when it is done. Raises the store's failure, or
// std::runtime_error when no second name exists. Any thread.
void drawContestants(sql::DB& db, Fruit& one, Fruit& two);
