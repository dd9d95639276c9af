// The service's entry: start-up in its fixed order, then serving until the listener closes.
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "http/http.h"
#include "log/log.h"
#include "startup/acl.h"
#include "startup/args.h"
#include "startup/lifecycle.h"
#include "store/store.h"
#include "sys/sys.h"
#include "web/routes.h"

namespace {

// The listener that every way out of the process closes first, once it exists.
http::Listener* guarded = nullptr;

void closeGuarded() {
  if (guarded) http::closeListener(*guarded);
}

// The orderly stop on the first SIGINT or SIGTERM: the listener closes (the socket file goes) and
// the process ends at once with status 0, cutting off requests in progress.
[[noreturn]] void stopInOrder(int signalNumber) {
  logPrint("caught signal " + sys::signalText(signalNumber) + ": shutting down.");
  closeGuarded();
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Connections are limited by nothing but descriptors: take all the system grants.
  raiseOpenFilesLimit();
  // Heads of up to 1 MiB and form bodies of up to 10 MiB are held whole. With its default
  // sliding threshold the allocator serves such blocks from per-thread heaps after the first is
  // freed, and keeps them resident. A fixed threshold gives every block from 1 MiB up its own
  // mapping, returned when freed. (docs/performance.md has the figures behind both settings.)
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Fixing that threshold leaves the trim threshold at its default, below what a database
  // connection's page cache takes: every connection closed beyond the idle ones would give its
  // heap's top back to the kernel (and flush every core's TLB of the process) only for the next
  // connection to fault it in again. The threshold sits above a connection's cache, and no
  // higher, since each thread's heap keeps up to that much after a burst of traffic.
  mallopt(M_TRIM_THRESHOLD, 256 << 10);
  // A peer that leaves mid-answer must cost only its own connection (the write fails with
  // EPIPE), never the process.
  signal(SIGPIPE, SIG_IGN);

  logPrint("starting server...");
  logSetPositioned();
  Context& ctx = getArgs(argc, argv);

  logPrint("removing socket file", ctx.socketPath);
  removeStaleSocket(ctx.socketPath);

  logPrint("migrating database...");
  migrate(ctx.db);
  seedFruits(ctx.db, ctx.fruitsPath);

  std::unique_ptr<http::Listener> listener;
  try {
    listener = listenPrivate(ctx.socketPath);
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  logPrint("listening on", ctx.socketPath);
  (void)::chmod(ctx.socketPath.c_str(), 0700);

  // Until here SIGINT and SIGTERM keep their default effect. From here every way out closes the
  // listener first.
  guarded = listener.get();
  logSetFatalHook(closeGuarded);
  try {
    startSignalWatcher(stopInOrder);
  } catch (const std::exception& e) {
    fatal(e.what());
  }

  logPrint("setting ACLs for users", ctx.users);
  for (const std::string& user : ctx.users) setACL(ctx.socketPath, user);

  http::Router router;
  try {
    router = buildRoutes(ctx);
  } catch (const std::exception& e) {
    yieldToStop();
    fatal(e.what());  // through the hook, so the socket file goes too
  }
  logPrint("serving http...");
  // Tells systemd (Type=notify) that the socket takes connections. Without NOTIFY_SOCKET this
  // does nothing, and a failed notice must not change how the service runs.
  (void)sd_notify(0, "READY=1");
  try {
    http::serve(*listener, router);
  } catch (...) {
    // The way serving ends changes nothing: the listener is closed and the status is 0.
  }

  yieldToStop();  // serving ends when the watcher closes the listener: its status stands
  http::closeListener(*listener);
  // Ends here rather than through exit(): connection threads may still run, and destroying
  // static objects under them could turn an orderly stop into a crash.
  _exit(0);
}
