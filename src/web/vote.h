// The vote page: logs the visitor's choice and renders two different fruits through vote.html.
#pragma once

#include "context/context.h"
#include "http/http.h"

// Raises (std::exception) on a failed draw, template read, parse or execution. Run on an event
// loop (http::runsOnLoop), a draw that meets a database locked by another process raises
// http::HandOff instead, before anything was written, so that a worker does the page again.
void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r);
