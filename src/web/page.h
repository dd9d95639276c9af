// The vote page's template and data, shared by the page handler and the template checker, so
// that both read, parse and run vote.html in the same way and fail with the same words.
#pragma once

#include <string>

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

// The data the page is executed with: the list of the two fruits as records.
tmpl::Value voteData(const Fruit& one, const Fruit& two);
