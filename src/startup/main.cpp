#include <unistd.h>

#include "http/http.h"
#include "log/log.h"
#include "startup/args.h"
#include "store/store.h"
#include "web/routes.h"

int main(int argc, char** argv) {
  logPrint("starting server...");
  logSetPositioned();
  Context& ctx = getArgs(argc, argv);
  logPrint("removing socket file", ctx.socketPath);
  ::unlink(ctx.socketPath.c_str());
  logPrint("migrating database...");
  migrate(ctx.db);
  seedFruits(ctx.db, ctx.fruitsPath);
  auto listener = http::listenUnix(ctx.socketPath);
  logPrint("listening on", ctx.socketPath);
  http::Router router = buildRoutes(ctx);
  logPrint("serving http...");
  http::serve(*listener, router);
  http::closeListener(*listener);
  return 0;
}
