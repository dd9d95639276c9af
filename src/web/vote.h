// The vote page: logs the visitor's choice and renders two different fruits through vote.html.
#pragma once

#include "context/context.h"
#include "http/http.h"

// Raises (std::exception) on a failed draw, template read, parse or execution. Run on an event
// loop (http::runsOnLoop), a draw that meets a database locked by another process takes the
// page off the loop (http::leaveLoop) and then waits for the lock.
void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r);
