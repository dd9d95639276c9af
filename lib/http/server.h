// The server: its loops and what the request path keeps per loop (LoopState), its turn gate
// and its lingering closer; what the loops' calls hand on once a batch's lines are out (Pending).
// Private to lib/http.
#pragma once

#include <string>
#include <vector>

#include "http/exchange.h"
#include "http/gate.h"
#include "http/http.h"
#include "http/linger.h"
#include "http/loop.h"
#include "http/router.h"

namespace http {

enum class AfterRequests { readMore, toWorker, close, linger, lost };

// A connection served in the current batch: what to do once the batch's log lines are out.
struct Pending {
  Conn* conn;
  AfterRequests next;
  bool drained;
  size_t from, size;  // its answer bytes in LoopState::answers
};

struct Server;

// What the request path keeps per loop (its Loop::owner): the current batch of events and the
// desk. Lives beside the loop, not on its thread's stack, so that the thread that takes the
// loop over from a stalled one goes on with the same batch. The fields are the thread's that
// runs the loop.
struct LoopState {
  Server* server = nullptr;
  const Router* router = nullptr;
  std::vector<Conn*> closed;  // connections closed during the current batch of events
  std::string log;            // the batch's log lines
  std::string answers;        // the batch's answer bytes
  std::vector<Pending> pending;
  Desk* desk = nullptr;
};

inline LoopState& stateOf(const Loop& loop) {
  return *static_cast<LoopState*>(loop.owner);
}

// The server: its loops, its turn gate and its lingering closer. One per process, made by the
// first `serve` and alive until the process ends, since nothing ever joins its threads.
struct Server {
  Gate gate;  // the turns of the threads below the loops
  Lingerer lingerer;
  std::vector<Loop*> loops;
  size_t nextLoop = 0;  // counts admitted connections: the accepting thread's alone
};

// The server for the accept loop (server.cpp). Only on the thread that runs `serve`.

// Makes the server for `router`, which must outlive it: its loops (one per core), its kept
// threads and its lingering closer, whose threads are all there from its start and run until the
// process ends. Once per process. Throws std::runtime_error "CALL: REASON" when a thread or a
// loop cannot be made.
Server* startServer(const Router& router);

// Gives the accepted socket `fd` (non-blocking), from `peer` on `listener`, to the next of the
// server's loops in turn; from then on the connection and the socket are that loop's, which
// closes them. `listener` must outlive the connection. Throws std::bad_alloc (the socket is
// then still the caller's).
void admit(Server& server, int fd, const Listener& listener, std::string peer);

// The loops' takeOver (LoopCalls): the stall watch took the page running on `loop`. What the
// loop's thread holds goes out, the page's socket leaves the loop's set, the loop gets a new
// desk and goes on on `next`; the page's thread finds Held::left set. Under the watch's lock.
void takeOver(Loop& loop, KeptThread* next);

}  // namespace http
