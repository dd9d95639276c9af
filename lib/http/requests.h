// Serving a connection's buffered requests (requests.cpp), for the loop's calls (server.cpp).
// Private to lib/http.
#pragma once

#include <string>

#include "http/server.h"

namespace http {

// Serves the requests buffered on `c` in order, with the records of `d`, routed by `router`.
// On a loop (`onLoop`) it stops at the first request that must go to a worker, and returns
// lost when the loop was taken from this thread during an attempt (what is left of `c` is then
// this thread's to serve as a worker, and `d` too; the way it ends is in c->closing); on a
// worker it runs them all. Answer bytes go to `out`. Throws std::bad_alloc.
AfterRequests serveBuffered(Conn* c, const Router& router, bool onLoop, std::string& out, Desk& d);

// Serves what is left of `c` on this thread, blocking as it needs to, with the records of `d`;
// then gives the socket back to its loop or closes it. Off the loops only.
void serveOnWorker(Conn* c, Desk& d);

// A page of `c` left its loop: this thread serves what is left of `c` as a worker with the
// desk `d` it began on, which the loop gave up, and then frees `d`.
void continueOffLoop(Conn* c, Desk* d);

}  // namespace http
