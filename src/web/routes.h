// The route table, the request logger that binds the run context, and the health check.
#pragma once

#include <functional>

#include "context/context.h"
#include "http/http.h"

// The shape of a page handler: the run context, the response writer and the request.
using CurriedContextHandler = void (*)(Context&, http::ResponseWriter&, http::Request&);

// Returns a binder: given a page handler, the server handler that logs the request line
// ("METHOD PATH PEER") and then calls the page handler with `ctx`, as its two steps.
std::function<http::Handler(CurriedContextHandler)> curryContext(Context& ctx);

// Status 200 and the 7 bytes "healthy".
void healthCheckHandler(Context& ctx, http::ResponseWriter& w, http::Request& r);

// "/" to the vote page and "/health" to the health check, both bound to `ctx`.
http::Router buildRoutes(Context& ctx);
