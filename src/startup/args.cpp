#include "startup/args.h"

#include <string>

Context& getArgs(int argc, char** argv) {
  static Context ctx;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i], value = argv[i + 1];
    if (name == "--socket-path") ctx.socketPath = value;
    if (name == "--template") ctx.templatePath = value;
    if (name == "--fruits") ctx.fruitsPath = value;
    if (name == "--users") ctx.users = {value};
  }
  if (ctx.socketPath.empty()) ctx.socketPath = "/tmp/pairbooth.sock";
  ctx.db = sql::open("sqlite3", "/tmp/pairbooth.db?_foreign_keys=on");
  return ctx;
}
