// The vote page: logs the visitor's choice and renders two different fruits through vote.html.
#pragma once

#include "http/http.h"
#include "startup/context.h"

// Raises (std::exception) on a failed draw, template read, parse or execution.
void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r);
