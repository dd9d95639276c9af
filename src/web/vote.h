// The vote page: logs the visitor's choice and renders two different fruits through vote.html.
#pragma once

#include "http/http.h"
#include "startup/context.h"

// Raises (std::exception) on a failed draw, template read, parse or execution. Run on an event
// loop (http::runsOnLoop), a draw that meets a database locked by another process takes the
// page off the loop (http::leaveLoop) and then waits for the lock.
void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r);
