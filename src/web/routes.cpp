#include "web/routes.h"

#include "log/log.h"
#include "web/vote.h"

std::function<http::Handler(CurriedContextHandler)> curryContext(Context& ctx) {
  return [&ctx](CurriedContextHandler handler) -> http::Handler {
    // The request log line, then the wrapped handler: two steps, so that the server can write
    // the line as soon as the request is routed and call the handler once its body is here.
    return {[](http::ResponseWriter&, http::Request& r) {
              logPrint(logEscaped(r.method), logEscaped(r.path), logEscaped(r.peer));
            },
            [&ctx, handler](http::ResponseWriter& w, http::Request& r) { handler(ctx, w, r); }};
  };
}

void healthCheckHandler(Context&, http::ResponseWriter& w, http::Request&) {
  w.writeHeader(200);
  w.write("healthy");
}

http::Router buildRoutes(Context& ctx) {
  auto bind = curryContext(ctx);
  http::Router router;
  router.handle("/", bind(indexHandler), {.body = http::BodyUse::form});
  router.handle("/health", bind(healthCheckHandler),
                {.neverWaits = true, .body = http::BodyUse::none});
  return router;
}
