// The vote page: logs the visitor's choice and renders two different fruits through vote.html.
#pragma once

#include "context/context.h"
#include "http/http.h"

// Raises (std::exception) on a failed draw, template read, parse or execution.
void indexHandler(Context& ctx, http::ResponseWriter& w, http::Request& r);
