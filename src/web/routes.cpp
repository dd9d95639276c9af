/*
 * Turns handlers that take the run context into the router's two-argument handlers, logging each
 * request before the page runs. They hold the context by reference, so it must outlive the router
 * and each handler taken from it.
 */
#include "web/routes.h"

#include "log/log.h"
#include "web/vote.h"

std::function<http::Handler(CurriedContextHandler)> curryContext(Context& ctx) {
  return [&ctx](CurriedContextHandler handler) -> http::Handler {
    return [&ctx, handler](http::ResponseWriter& w, http::Request& r) {
      logPrint(logEscaped(r.method), logEscaped(r.path), logEscaped(r.peer));
      handler(ctx, w, r);
    };
  };
}

void healthCheckHandler(Context&, http::ResponseWriter& w, http::Request&) {
  w.writeHeader(200);
  w.write("healthy");
}

http::Router buildRoutes(Context& ctx) {
  auto bind = curryContext(ctx);
  http::Router router;
  router.handle("/", bind(indexHandler));
  router.handle("/health", bind(healthCheckHandler), true);  // never blocks: served on the loop
  return router;
}
