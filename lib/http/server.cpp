// The request path, in the order a request meets it, each file once. A connection's requests
// are served where they are: on the event loop that owns the socket, or on a thread of their
// own once one of them must wait.
//
//   listener.cpp  serve accepts the connection and gives it to a loop in turn (admit, below).
//   loop.cpp      runLoop waits for the sockets' events and calls what this file registered
//                 (loopCalls), its owner the loop's LoopState (server.h).
//   server.cpp    onEvent sends answers left over and reads what arrived (readSome, into the
//                 read block of the loop's Desk); with the loop thread's log lines going to its
//                 Held (holdLine), it has serveBuffered serve the buffered requests; after the
//                 event (afterEvent, endBatch) the batch's lines are written (flushBatch), then
//                 its answers sent (complete), and the socket is re-armed, queued for its next
//                 turn (again), handed to a worker (threads.cpp) or closed (conn.cpp, whose
//                 lingering close is linger.cpp's).
//   requests.cpp  serveBuffered parses each head (parser.cpp), makes the request and routes it
//                 (router.cpp), gathers a body that is still arriving, drops or reads it
//                 (body.cpp), and runs the handler (runExchange; a page under the stall watch,
//                 with the wait hook installed: attemptOnLoop). What the handler calls is
//                 api.cpp's; its writes are framed into answer bytes by response.cpp.
//   leave.cpp     where a page leaves its loop, for every cause: the wait hook (sys::aboutToWait:
//                 a statement that meets a lock, a body read or a send that must wait) and the
//                 take of a page that runs long (stall.cpp: by the monitor, or by the page at
//                 its turn points) both end in takeOver:
//                 what the loop's thread held goes out, lines first, a spare kept thread
//                 (threads.cpp) runs the loop on, and the page goes on where it stands on its
//                 own thread, which then serves the rest of the connection (continueOffLoop).
//
// A request that needs blocking reads from the start (a large body, "100 Continue"), or a page
// with no spare thread ready, goes to a worker (a kept thread below the loops, threads.cpp),
// which serves the connection with serveBuffered, blocking as it needs to, and then gives the
// socket back to its loop (watchConn) or closes it. A connection belongs to one thread at a
// time: the loop until it hands it over or its page leaves, that thread until it gives it back.
// Threads below the loops run in turns, at most one a core at once (gate.cpp).
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <thread>

#include "http/body.h"
#include "http/gate.h"
#include "http/http.h"
#include "http/loop.h"
#include "http/parser.h"
#include "http/requests.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
#include "http/stall.h"
#include "http/threads.h"
#include "log/log.h"
#include "sys/sys.h"
#include "text/text.h"

namespace http {

namespace {

// A batch's log lines are written once it holds this many answers, then its answers are sent.
// Sixteen keep a loop's first answer of a batch from waiting for many others (with 64,
// /health's 99th percentile on one core was 10-20% higher for the same rate) while one write
// still carries the lines of many. The lines of sixteen answers are short, or at most sixteen
// failures' traces, so the answers bound the lines too.
constexpr size_t batchAnswers = 16;
// A batch's line buffer larger than this (after failures' traces) is given back once written.
constexpr size_t keptLogBytes = 128 << 10;
// Header fields whose room a loop's desk keeps after a request (more are given back).
constexpr size_t keptFields = 256;

// Re-arms the socket for what comes next, once its answers are sent or queued.
void rearm(Conn* c, bool drained) {
  if (!c->out.empty() && !c->watchingOut) {
    c->watchingOut = true;
    watchConn(c, Watch::change, true);
  } else if (c->out.empty() && c->watchingOut) {
    c->watchingOut = false;
    watchConn(c, Watch::change, false);
  }
  if (drained || !c->out.empty()) return;
  // More is waiting, yet the loop's other sockets get their turn first: re-arming puts this one
  // at the back of the ready list, so a peer that never pauses starves no one.
  watchConn(c, Watch::change, c->watchingOut);
}

// A connection that needs blocking reads, served on a kept thread below the loops.
void serveJob(void* c) {
  Desk d;
  serveOnWorker(static_cast<Conn*>(c), d);
}

// Sends a served connection's answers and does what its requests left to do.
void complete(Loop* loop, const Pending& p) {
  Conn* c = p.conn;
  LoopState& state = stateOf(*loop);
  std::string_view bytes(state.answers.data() + p.from, p.size);
  bool gone = false;
  size_t sent = bytes.empty() ? 0 : sendSome(c->fd, bytes, &gone);
  if (gone && p.next != AfterRequests::toWorker) {
    closeOnLoop(c, Closing::now);
    return;
  }
  if (sent < bytes.size()) c->out.assign(bytes.substr(sent));
  switch (p.next) {
    case AfterRequests::toWorker:
      unwatch(*loop, c->fd);
      runBelowLoops(serveJob, c);
      return;
    case AfterRequests::close:
    case AfterRequests::linger: {
      Closing how = p.next == AfterRequests::linger ? Closing::linger : Closing::now;
      if (c->out.empty()) {
        closeOnLoop(c, how);
      } else {
        c->closing = how;
        if (!c->watchingOut) {
          c->watchingOut = true;
          watchConn(c, Watch::change, true);
        }
      }
      return;
    }
    default:
      if (c->cut && c->out.empty()) {
        // Its next turn comes after the loop's other sockets have had theirs. (With answers
        // left unsent it waits for room to send instead, as a blocking writer would.)
        c->queued = true;
        again(*loop, c);
        return;
      }
      rearm(c, p.drained);
      return;
  }
}

// Writes the batch's log lines, then sends its answers: every line before any byte it precedes.
void flushBatch(Loop* loop) {
  LoopState& b = stateOf(*loop);
  if (!b.log.empty()) {
    logWrite(b.log);
    b.log.clear();
    if (b.log.capacity() > keptLogBytes) std::string().swap(b.log);
  }
  for (const Pending& p : b.pending) complete(loop, p);
  b.pending.clear();
  b.answers.clear();
  if (b.answers.capacity() > 16 * heldBytes) std::string().swap(b.answers);
}

// Reads what the socket has: into the loop's read block (lent to the connection) when the
// connection holds no bytes, else after its own bytes, which grow by what arrives. False when
// the connection was closed.
bool readSome(char* block, Conn* c, bool peerDone, bool& drained) {
  drained = true;
  if (c->eof) return true;
  bool appending = c->in.holdsBlock();
  if (!appending) c->in.borrow(block, readChunk);
  char* into = appending ? block : c->in.data + c->in.size;
  size_t room = appending ? readChunk : c->in.cap - c->in.size;
  ssize_t n = socketRecv(c->fd, into, room);
  if (n > 0) {
    if (appending) {
      c->in.append(into, static_cast<size_t>(n));
    } else {
      c->in.size += static_cast<uint32_t>(n);
    }
    drained = static_cast<size_t>(n) < room && !peerDone;
  } else if (n == 0) {
    c->eof = true;
  } else if (errno == EINTR) {
    drained = false;
  } else if (errno != EAGAIN) {
    closeOnLoop(c, Closing::now);
    return false;
  }
  return true;
}

// The loop's calls (LoopCalls).

bool onEvent(Loop& on, void* data, bool peerDone) {
  Loop* loop = &on;
  LoopState& state = stateOf(on);
  // This thread's desk, which stays its own should the loop go to another thread meanwhile.
  Desk& d = *state.desk;
  Conn* c = static_cast<Conn*>(data);
  if (c->dead || c->queued) return true;  // a queued one reads again once its buffered turn is done
  c->handoff.load(std::memory_order_acquire);
  // The peer's end may come with the same edge as its last bytes; a short read then does not
  // mean that nothing is left to read, and no later edge would bring the end.
  if (!c->out.empty()) {
    // Answers of an earlier batch, whose lines are written: they go out now.
    bool gone = false;
    size_t sent = sendSome(c->fd, c->out, &gone);
    if (gone) {
      closeOnLoop(c, Closing::now);  // the answers still waiting have no one to go to
      return true;
    }
    c->out.erase(0, sent);
    if (!c->out.empty()) return true;  // still full: the next writable edge brings us back
    std::string().swap(c->out);
    if (c->closing != Closing::none) {
      closeOnLoop(c, c->closing);
      return true;
    }
  }
  // Edge-triggered: a read that comes back short has drained the socket; one that filled the
  // room may have left more, which the socket is re-armed for (see rearm). Requests still
  // buffered from a cut turn are served before anything more is read, so that a peer that
  // pipelines without pause holds a turn's bytes, not all it sent.
  bool drained = false;
  if (c->cut) {
    c->cut = false;
  } else if (!readSome(d.block, c, peerDone, drained)) {
    return true;
  }
  Held& held = d.held;
  std::string& out = held.out;
  out.clear();
  held.lines.clear();
  held.conn = c;
  held.guard = &loop->stall.handover;
  AfterRequests next;
  LogSink before = logSetSink({holdLine, &held});
  try {
    next = serveBuffered(c, *state.router, true, out, d);
  } catch (...) {
    next = AfterRequests::close;  // out of memory: this connection cannot go on, the loop can
  }
  logSetSink(before);
  if (next == AfterRequests::lost) {
    continueOffLoop(c, &d);
    return false;
  }
  if (next == AfterRequests::toWorker) {
    // The worker reads into the connection's own block, with room to grow; the loop keeps its.
    c->in.keepOwn(readChunk / 4);
    c->scan = HeadScan{};
  } else {
    // Only the bytes of a partial request stay, in a block of their own, so that the loop's
    // read block serves the next connection.
    c->in.keepOwn();
  }
  // The desk keeps its records' room from request to request, but not a huge head's: a loop
  // that once parsed 200,000 fields would hold them for good.
  if (d.head.fields.capacity() > keptFields) std::vector<Field>().swap(d.head.fields);
  if (d.request.header.fields.capacity() > keptFields)
    decltype(d.request.header.fields)().swap(d.request.header.fields);
  if (d.request.head.capacity() > readChunk) std::string().swap(d.request.head);
  state.log.append(held.lines);
  state.pending.push_back({c, next, drained, state.answers.size(), out.size()});
  state.answers.append(out);
  return true;
}

bool onAgain(Loop& loop, void* data) {
  Conn* c = static_cast<Conn*>(data);
  c->queued = false;
  return onEvent(loop, c, false);
}

void afterEvent(Loop& loop) {
  LoopState& b = stateOf(loop);
  if (b.pending.size() >= batchAnswers) flushBatch(&loop);
}

void endBatch(Loop& loop) {
  flushBatch(&loop);
  LoopState& state = stateOf(loop);
  for (Conn* c : state.closed) delete c;
  state.closed.clear();
}

constexpr LoopCalls loopCalls{.onEvent = onEvent,
                              .afterEvent = afterEvent,
                              .endBatch = endBatch,
                              .onAgain = onAgain,
                              .takeOver = takeOver};

}  // namespace

Server* startServer(const Router& router) {
  Server* s = new Server;
  size_t n = loopCount();
  setGateSlots(s->gate, n);
  // One spare at the loops' priority, whatever the number of loops: a page that finds none
  // ready stays on its loop only until the keeper has started the next, and with one spare per
  // loop bursts of slow pages stalled loops far longer (docs/request-path.md).
  startKeeper(1);
  for (size_t i = 0; i < n; ++i) {
    LoopState* state = new LoopState;
    state->server = s;
    state->router = &router;
    state->desk = makeDesk();
    s->loops.push_back(startLoop(loopCalls, state));
  }
  startLingerer(s->lingerer);
  return s;
}

void admit(Server& s, int fd, const Listener& l, std::string peer) {
  Conn* c = new Conn;
  c->fd = fd;
  c->listener = &l;
  c->peer = std::move(peer);
  c->loop = s.loops[s.nextLoop++ % s.loops.size()];
  watchConn(c, Watch::add, false);
}

}  // namespace http
