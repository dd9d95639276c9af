// A connection's buffered requests, served in order on the thread that owns the connection: each
// head parsed once (again only for a request whose body was gathered), the request routed, its
// body gathered, dropped or read, the handler run and its answer completed. On a loop it stops
// where the loop must not go on (a cut turn, a body to wait for, a worker's request) or where
// its page left; on a worker (or a page's own thread once it left) it runs them all.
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
#include "trace/trace.h"

namespace http {

namespace {

constexpr size_t traceLimit = 65536;
// A body up to this size is gathered by the loop before its request runs (a slow peer holds
// bytes, not a thread); a larger one goes to a worker at once, which reads it as it comes and
// so decodes it no later than it would have.
constexpr size_t gatherLimit = 64 << 10;
// A connection's share of its loop per turn: this many requests, or answers of this many bytes.
// A peer that pipelines more then waits behind the loop's other sockets, as its own task would
// wait for a core, and a peer that reads nothing stops being served once the socket refuses
// its answers (a blocking writer's stop), not after every request it sent has run.
constexpr size_t turnRequests = 16;
constexpr size_t turnBytes = 64 << 10;
// Or this long from its second request on: sixteen pages can take a few milliseconds, and a
// loop's other sockets wait for every turn of a round.
constexpr int64_t turnNs = 250000;

// Views into the connection's bytes, or (own) into the record's copy: a body read moves those.
void fillRequest(Request& r, const RequestHead& h, std::string_view bytes, Conn* c, bool own) {
  if (own) r.head.assign(bytes.data(), h.size);
  auto rebase = [from = bytes.data(), to = own ? r.head.data() : bytes.data()](std::string_view v) {
    return v.empty() ? std::string_view() : std::string_view(to + (v.data() - from), v.size());
  };
  r.method = rebase(h.method);
  r.target = rebase(h.target);
  if (h.rawPath.find('%') == std::string_view::npos) {
    r.path = rebase(h.rawPath);  // nothing to decode: most paths
  } else if (text::percentDecode(h.rawPath, r.decodedPath, false)) {
    r.path = r.decodedPath;
  } else {
    r.path = rebase(h.rawPath);  // escapes were checked by the parser
  }
  r.rawQuery = rebase(h.rawQuery);
  r.major = h.major;
  r.minor = h.minor;
  auto& fields = r.header.fields;
  fields.resize(h.fields.size());
  for (size_t i = 0; i < h.fields.size(); ++i)
    fields[i] = {rebase(h.fields[i].name), rebase(h.fields[i].value)};
  r.peer = c->peer;
}

void resetExchange(Desk& d, Conn* c, const RequestHead& h, bool onLoop, std::string* out) {
  Exchange& ex = d.exchange;
  ex.conn = c;
  ex.req = &d.request;
  d.request.exchange = &ex;
  ex.onLoop = onLoop;
  ex.attempt = false;
  ex.held = onLoop ? &d.held : nullptr;
  ex.out = out;
  ex.outMark = out->size();
  ex.body = BodyState{.cursor = bodyCursor(h.body, h.contentLength),
                      .declared = h.bodyDeclared,
                      .mayContinue = h.expectContinue && h.atLeast11 && h.bodyDeclared};
  ex.answer = AnswerState{.isHead = h.method == "HEAD",
                          .atLeast11 = h.atLeast11,
                          .keepAlive10 = h.keepAlive10,
                          .closeAfter = h.close};
  ex.header.fields.clear();
  ex.buf.clear();
  ex.redirect.clear();
}

void logPanic(const std::string& peer, std::string_view message, const void* thrown) {
  // A peer's bound name and the messages that quote it are outside text: escaped, they cannot
  // pass for the first line of the trace or for a log line of their own.
  std::string entry = "http: panic serving " + logEscape(peer) + ": ";
  entry.append(logEscape(message));
  entry.push_back('\n');
  entry.append(throwTrace(thrown, traceLimit));
  logPrint(std::string_view(entry));
}

enum class Ran { done, failed };

int64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// The handler failed: what its answer had passed on goes out before the failure is logged, as
// the writes before it were made first; then its entry.
void failed(Exchange& ex, std::string_view message, const void* thrown) {
  if (ex.onLoop && ex.answer.headSent) {
    try {
      sendHeld(ex);
    } catch (...) {  // the peer is gone too: the failure is the handler's all the same
    }
  }
  logPanic(ex.conn->peer, message, thrown);
}

// Runs one exchange. failed: the handler failed (the connection must close at once).
Ran runExchange(Exchange& ex, const Target& rt) {
  ResponseWriter w;
  w.exchange = &ex;
  ex.conn->ex = &ex;
  armThrowTrace();
  try {
    if (rt.builtin) {
      rt.builtin(w, *ex.req);
    } else if (rt.started) {
      rt.handler->then(w, *ex.req);
    } else {
      (*rt.handler)(w, *ex.req);
    }
    disarmThrowTrace();
  } catch (const std::exception& e) {
    disarmThrowTrace();
    failed(ex, e.what(), dynamic_cast<const void*>(&e));
    ex.conn->ex = nullptr;
    return Ran::failed;
  } catch (...) {
    disarmThrowTrace();
    failed(ex, "unknown failure", nullptr);
    ex.conn->ex = nullptr;
    return Ran::failed;
  }
  Ran ran = Ran::done;
  try {
    finish(ex);
  } catch (...) {
    ran = Ran::failed;  // the peer is gone
  }
  ex.conn->ex = nullptr;
  return ran;
}

enum class Arrival { here, gather, worker };

// Whether the request's body, at the start of `body`, is all here, may be gathered by the loop,
// or is for a worker to read as it comes (too large to hold, cut off by the peer's end, or
// awaited with "100 Continue"). `rest`: the bytes after the head. The scan takes nothing: a
// chunked body's framing is fed to body.chunks from `scanned` on, which keep where the scan
// stands from one arrival to the next.
Arrival bodyArrival(BodyCursor& body, std::string_view rest, bool eof, bool mayContinue,
                    size_t& scanned) {
  bool here = false;
  switch (body.kind) {
    case BodyKind::none:
      return Arrival::here;
    case BodyKind::length:
      here = rest.size() >= body.left;
      if (!here && body.left > gatherLimit) return Arrival::worker;
      break;
    case BodyKind::chunked:
      here = scanChunked(body.chunks, rest.substr(scanned)) != BodyScan::needMore;
      scanned = rest.size();
      break;
  }
  if (here) return Arrival::here;
  if (eof || mayContinue || rest.size() > gatherLimit) return Arrival::worker;
  return Arrival::gather;
}

// Makes a held answer's head say that its connection closes, as it would have said had the drop
// of the body failed before the head was written: "Connection: close" where the server puts it
// (before "Transfer-Encoding"), or for HTTP/1.0 no "Connection: keep-alive".
void closeHeldAnswer(std::string& a, bool atLeast11) {
  size_t end = a.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string_view head(a.data(), end + 2);  // through the last field's line end
  if (!atLeast11) {
    constexpr std::string_view keepAlive = "\r\nConnection: keep-alive\r\n";
    size_t at = head.find(keepAlive);
    if (at != std::string_view::npos) a.erase(at + 2, keepAlive.size() - 2);
    return;
  }
  constexpr std::string_view chunked = "Transfer-Encoding: chunked\r\n";
  size_t at = head.size();
  if (head.ends_with(chunked)) at -= chunked.size();
  a.insert(at, "Connection: close\r\n");
}

// Keeps the routed request's head at the front of `c` while its body arrives (the head is
// parsed again and the request record made again from it once the body is here: a gathering
// peer holds its bytes, no copy of its fields), and runs the handler's first step (the request
// log line) on `r` now. False when that step failed: the connection closes.
bool startGathering(Conn* c, Exchange& ex, const RequestHead& h, Request& r, const Target& rt,
                    const BodyCursor& scan, size_t scanned) {
  auto g = std::make_unique<Gathering>();
  g->headSize = h.size;
  g->body = scan;
  g->scanned = scanned;
  g->target = rt;
  g->redirect = ex.redirect;
  Gathering& kept = *g;
  c->gathering = std::move(g);
  c->scan = HeadScan{};
  if (!rt.handler || !rt.handler->first) return true;
  ResponseWriter w;
  w.exchange = &ex;
  c->ex = &ex;
  try {
    rt.handler->first(w, r);
  } catch (const std::exception& e) {
    c->ex = nullptr;
    logPanic(c->peer, e.what(), nullptr);
    return false;
  }
  c->ex = nullptr;
  kept.target.started = true;
  return true;
}

// Runs a request of a route that may block on the loop, under the stall watch: the page leaves
// the loop where it would wait or once it runs long (leave.cpp). Sets *kept to false when it
// did: another thread then runs the loop.
Ran attemptOnLoop(Exchange& ex, const Target& rt, bool* kept) {
  Loop* loop = ex.conn->loop;
  ex.attempt = true;
  ex.held->watched = true;
  uint32_t mark = beginAttempt(loop->stall);
  sys::WaitHook before = sys::setWaitHook({leaveHook, &ex});
  sys::WaitHook turnBefore = sys::setTurnHook({pageTurn, &ex});
  Ran ran = runExchange(ex, rt);
  sys::setTurnHook(turnBefore);
  sys::setWaitHook(before);
  *kept = endAttempt(loop->stall, mark);  // if not, from here on this thread is a worker
  ex.held->watched = false;
  return ran;
}

}  // namespace

AfterRequests serveBuffered(Conn* c, const Router& router, bool onLoop, std::string& out, Desk& d) {
  size_t served = 0, outStart = out.size();
  int64_t turnEnd = 0;
  for (;;) {
    std::string_view bytes = c->in.unread();
    if (onLoop && served > 0 && !bytes.empty()) {
      if (served == 1) turnEnd = monotonicNs() + turnNs;
      if (served >= turnRequests || out.size() - outStart >= turnBytes ||
          (served > 1 && monotonicNs() >= turnEnd)) {
        c->cut = true;  // the rest waits for the connection's next turn
        return AfterRequests::readMore;
      }
    }
    ++served;
    if (c->dropping) {
      // The body of an answer held back: once it is dropped, the answer goes out.
      Drop dropped = dropBody(*c, c->dropping->body, drainLimit, !onLoop);
      if (dropped == Drop::needMore) return AfterRequests::readMore;
      bool reusable = dropped == Drop::done;
      if (!reusable) closeHeldAnswer(c->dropping->answer, c->dropping->atLeast11);
      out.append(c->dropping->answer);
      c->dropping.reset();
      if (!reusable) return c->eof ? AfterRequests::close : AfterRequests::linger;
      continue;
    }
    if (bytes.empty() && c->eof) return AfterRequests::close;
    if (bytes.empty()) return AfterRequests::readMore;
    Exchange& ex = d.exchange;
    RequestHead& head = d.head;
    Request& request = d.request;
    Gathering* g = c->gathering.get();
    Target rt;
    if (g) {
      // Routed on an earlier arrival. It runs once its body is here, or on a worker, with its
      // head parsed again from the same bytes (to the same result: it parsed before).
      if (onLoop) {
        switch (bodyArrival(g->body, bytes.substr(g->headSize), c->eof, false, g->scanned)) {
          case Arrival::gather:
            return AfterRequests::readMore;
          case Arrival::worker:
            return AfterRequests::toWorker;
          case Arrival::here:
            break;
        }
      }
      HeadScan again;
      parseRequestHead(bytes, head, again);
      fillRequest(request, head, bytes, c, true);
      resetExchange(d, c, head, onLoop, &out);
      ex.redirect = g->redirect;
      rt = g->target;
    } else {
      ParseResult pr = parseRequestHead(bytes, head, c->scan);
      if (pr.status == ParseStatus::needMore)
        return c->eof ? AfterRequests::close : AfterRequests::readMore;
      if (pr.status == ParseStatus::refused) {
        out.append(refusalAnswer(pr.refusal));
        return pr.refusal == Refusal::tooLarge ? AfterRequests::linger : AfterRequests::close;
      }
      fillRequest(request, head, bytes, c, false);
      resetExchange(d, c, head, onLoop, &out);
      rt = head.expectUnknown ? Target{nullptr, expectationFailedHandler}
                              : route(router, request, ex);
      // Only a route that never waits and reads no body, run here on the loop, is done before
      // the connection's bytes can move; every other request gets a record of its own.
      if (!onLoop || !rt.handler || !rt.needs.neverWaits || rt.needs.body != BodyUse::none)
        fillRequest(request, head, bytes, c, true);
      BodyCursor scan = ex.body.cursor;
      size_t scanned = 0;
      Arrival arrival =
          onLoop ? bodyArrival(scan, bytes.substr(head.size), c->eof, ex.body.mayContinue, scanned)
                 : Arrival::here;
      if (arrival != Arrival::here) {
        // A handler that reads no body runs at once; an answer of it that closes has nothing
        // to wait for, one that keeps the connection is held until the body is dropped.
        bool reads = readsBody(rt, request);
        bool closes = ex.answer.closeAfter || head.expectUnknown || ex.body.mayContinue;
        if (arrival == Arrival::worker && (reads || !closes)) return AfterRequests::toWorker;
        if (arrival == Arrival::gather && reads) {
          if (!startGathering(c, ex, head, request, rt, scan, scanned)) return AfterRequests::close;
          return AfterRequests::readMore;
        }
        ex.body.dropLater = arrival == Arrival::gather && !closes;
      }
    }
    bool attempt = false;
    if (onLoop && !rt.needs.neverWaits) {
      // A worker would send "100 Continue" as the page first reads the body: leave it that.
      // And with no spare thread to take the loop on, a page that stalled could not be moved:
      // it goes to a worker at once, so that the loop never runs a stalled page itself. A page
      // whose unread body is still arriving goes there too: a page that leaves its loop sends
      // what it holds, and its answer must wait until that body is dropped, as a worker's does.
      if (ex.body.mayContinue || ex.body.dropLater || !spareReady()) return AfterRequests::toWorker;
      attempt = true;
    }
    c->in.consume(head.size);
    c->scan = HeadScan{};
    bool kept = true;
    Ran ran = attempt ? attemptOnLoop(ex, rt, &kept) : runExchange(ex, rt);
    if (g) c->gathering.reset();  // its run is over
    AfterRequests after = AfterRequests::readMore;
    if (ran == Ran::failed) {
      after = AfterRequests::close;
    } else if (ex.answer.closeAfter) {
      after = ex.body.cursor.done ? AfterRequests::close : AfterRequests::linger;
    } else if (ex.body.dropLater && !ex.body.cursor.done) {
      auto d = std::make_unique<Dropping>();
      d->body = ex.body.cursor;
      d->atLeast11 = ex.answer.atLeast11;
      // What of the answer went out already (a large one, sent as it came) cannot be held.
      size_t from = std::min(ex.outMark, out.size());
      d->answer.assign(out, from);
      out.resize(from);
      c->dropping = std::move(d);
    } else if (!ex.body.cursor.done) {
      // The answer was framed before the body was drained (a handler that never wrote);
      // drop what is left, which the drain limit keeps small.
      Drop dropped = dropBody(*c, ex.body.cursor, drainLimit, true);
      if (dropped == Drop::tooLarge) after = AfterRequests::linger;
      if (dropped == Drop::failed) after = AfterRequests::close;
    }
    if (!kept) {
      if (after != AfterRequests::readMore)
        c->closing = after == AfterRequests::linger ? Closing::linger : Closing::now;
      return AfterRequests::lost;
    }
    if (after != AfterRequests::readMore) return after;
  }
}

namespace {

void takeTurn(void*) {
  gateTurn();
}

// Before a wait that no socket poll covers (a statement that meets another process's lock).
void giveTurnBack(void*) {
  gateBlock();
  sys::setWaitHook({giveTurnBack, nullptr});
}

// The thread's time below the loops: it waits its turn at the gate (gate.h) from here on, gives
// its slot back while it waits, and for good when the connection leaves it.
struct BelowLoops {
  sys::WaitHook before, waitBefore;
  explicit BelowLoops(Gate& gate)
      : before(sys::setTurnHook({takeTurn, nullptr})),
        waitBefore(sys::setWaitHook({giveTurnBack, nullptr})) {
    gateBelow(gate);
  }
  ~BelowLoops() {
    sys::setWaitHook(waitBefore);
    sys::setTurnHook(before);
    gateEnd();
  }
};

}  // namespace

void serveOnWorker(Conn* c, Desk& d) {
  std::string out;
  AfterRequests next = AfterRequests::close;
  BelowLoops below(stateOf(*c->loop).server->gate);
  try {
    if (!c->out.empty()) {
      sendBlocking(*c, c->out);
      std::string().swap(c->out);
    }
    if (c->closing != Closing::none) {
      closeConn(c, c->closing);
      return;
    }
    gateTurn();
    next = serveBuffered(c, *stateOf(*c->loop).router, false, out, d);
    if (!out.empty()) sendBlocking(*c, out);
  } catch (...) {
    next = AfterRequests::close;  // the peer is gone
  }
  switch (next) {
    case AfterRequests::readMore:
      if (c->in.unread().empty()) c->in.release();
      c->watchingOut = false;
      watchConn(c, Watch::add, false);
      return;
    case AfterRequests::linger:
      closeConn(c, Closing::linger);
      return;
    default:
      closeConn(c, Closing::now);
      return;
  }
}

// What the page's thread held went out as the page left; the page's own thread sent the rest
// of its answer. It runs at the lowest priority from here on, which leaving gave it.
void continueOffLoop(Conn* c, Desk* d) {
  // The loop got a desk of its own: the old read block is this connection's, or no one's.
  if (c->in.borrowed()) {
    c->in.adopt();
    d->block = nullptr;
  }
  logWrite(d->held.lines);
  c->out.append(d->held.out);
  d->held.lines.clear();
  d->held.out.clear();
  serveOnWorker(c, *d);
  delete d;
}
}  // namespace http
