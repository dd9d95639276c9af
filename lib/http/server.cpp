// The request path. A connection's requests are served where they are: on the event loop that
// owns the socket, or on a worker once one of them must wait.
//
// Life of a request on the loop path:
//   serve          accepts the connection and registers it with a loop (watchConn)
//   runLoop        (loop.cpp) takes the socket's event and calls onEvent (or, for a connection
//                  whose last turn was cut, onAgain in the next round)
//   onEvent        sends answers left over, reads what arrived (readSome; not while requests
//                  of a cut turn are buffered), then
//   serveBuffered  parses each buffered head (parseRequestHead), a turn's share of them at
//                  most (turnRequests, turnBytes: the rest is cut for a later turn);
//                  bodyArrival says whether the body is here, is to be gathered first, or is
//                  for a worker; fillRequest and resetExchange make the request and its
//                  exchange; route picks the target
//   runExchange    runs the handler (through attemptOnLoop when it may block: its lines and
//                  answer are held), whose writes go through ResponseWriter::write,
//                  writeBuffered, sendFramed and sendHead (response.cpp; settleBody drops a
//                  small body first) into the batch's answer bytes; finish completes the answer
//   afterEvent, endBatch  write the batch's log lines (flushBatch), then complete sends its
//                  answers and re-arms the socket (rearm: for room to send while answers wait),
//                  queues a cut connection for its next turn (again), or closes it (closeConn)
// On the worker path (an attempt handed off, a large body, "100 Continue"):
//   complete       takes the socket out of the loop's set and submits it to the workers
//   workerMain     (workers.cpp, on a kept thread below the loops: threads.cpp) runs
//                  serveOnWorker, which calls serveBuffered for every buffered request,
//                  blocking as it needs to (receiveMore, sendBlocking); then watchConn gives
//                  the socket back to its loop, or closeConn closes it.
// An attempt that runs long is moved off the loop by the stall watch (stall.cpp, takeOver in
// loop.cpp), which hands the loop to a spare kept thread: the attempt's thread finishes it as
// a worker (continueOffLoop). A connection belongs to one thread at a time: the loop until it
// hands it over, the worker until it gives it back.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "http/body.h"
#include "http/conn.h"
#include "http/http.h"
#include "http/loop.h"
#include "http/parser.h"
#include "http/response.h"
#include "http/router.h"
#include "http/stall.h"
#include "http/threads.h"
#include "http/wire.h"
#include "log/log.h"
#include "text/text.h"
#include "trace/trace.h"

namespace http {

namespace {

constexpr size_t traceLimit = 65536;
// A body up to this size is gathered by the loop before its request runs (a slow peer holds
// bytes, not a thread); a larger one goes to a worker at once, which reads it as it comes and
// so decodes it no later than it would have.
constexpr size_t gatherLimit = 64 << 10;
// A batch's log lines are written once they reach either bound, then its answers are sent.
// Sixteen answers keep a loop's first answer of a batch from waiting for many others (with 64,
// /health's 99th percentile on one core was 10-20% higher for the same rate) while one write
// still carries the lines of many.
constexpr size_t batchLogBytes = 32 << 10;
constexpr size_t batchAnswers = 16;
// A connection's share of its loop per turn: this many requests, or answers of this many bytes.
// A peer that pipelines more then waits behind the loop's other sockets, as its own task would
// wait for a core, and a peer that reads nothing stops being served once the socket refuses
// its answers (a blocking writer's stop), not after every request it sent has run.
constexpr size_t turnRequests = 16;
constexpr size_t turnBytes = 64 << 10;
// Or this long from its second request on: sixteen pages can take a few milliseconds, and a
// loop's other sockets wait for every turn of a round.
constexpr int64_t turnNs = 250000;

int64_t monotonicNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void watchConn(Conn* c, Watch op, bool wantOut) {
  Loop* loop = c->loop;  // c may be another thread's once watched
  watch(*loop, c->fd, c, c->handoff, op, wantOut);
}

// Per-thread records reused by every request that the thread serves: no allocation per request.
thread_local Request tRequest;
thread_local RequestHead tHead;
thread_local Exchange tExchange;

void fillRequest(Request& r, const RequestHead& h, Conn* c) {
  r.method.assign(h.method);
  r.target.assign(h.target);
  if (h.rawPath == "*") {
    r.path.assign("*");
  } else if (!text::percentDecode(h.rawPath, r.path, false)) {
    r.path.assign(h.rawPath);  // escapes were checked by the parser
  }
  r.rawQuery.assign(h.rawQuery);
  r.major = h.major;
  r.minor = h.minor;
  auto& fields = r.header.fields;
  fields.resize(h.fields.size());
  for (size_t i = 0; i < h.fields.size(); ++i) {
    fields[i].first.assign(h.fields[i].name);
    fields[i].second.assign(h.fields[i].value);
  }
  r.peer.assign(c->peer);
  r.conn = c;
}

void resetExchange(Exchange& ex, Conn* c, Request* r, const RequestHead& h, bool onLoop,
                   std::string* out) {
  ex.conn = c;
  ex.req = r;
  ex.onLoop = onLoop;
  ex.attempt = false;
  ex.outMark = out->size();
  ex.out = out;
  bool atLeast11 = h.major > 1 || h.minor >= 1;
  ex.body = BodyState{.kind = h.body,
                      .left = h.body == BodyKind::length ? h.contentLength : 0,
                      .done = h.body == BodyKind::none,
                      .declared = h.bodyDeclared,
                      .mayContinue = h.expectContinue && atLeast11 && h.bodyDeclared};
  ex.answer = AnswerState{.isHead = h.method == "HEAD",
                          .atLeast11 = atLeast11,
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

enum class Ran { done, failed, redo };

// Runs one exchange. failed: the handler failed (the connection must close at once); redo: an
// attempt was handed off and left no trace but what its caller must roll back.
Ran runExchange(Exchange& ex, const Target& rt) {
  ResponseWriter w;
  w.conn = ex.conn;
  ex.conn->ex = &ex;
  armThrowTrace();
  try {
    if (rt.builtin) {
      rt.builtin(w, *ex.req);
    } else {
      (*rt.handler)(w, *ex.req);
    }
    disarmThrowTrace();
  } catch (const std::exception& e) {
    disarmThrowTrace();
    logPanic(ex.conn->peer, e.what(), dynamic_cast<const void*>(&e));
    ex.conn->ex = nullptr;
    return Ran::failed;
  } catch (const HandOff&) {
    disarmThrowTrace();
    ex.conn->ex = nullptr;
    if (ex.attempt) return Ran::redo;
    logPanic(ex.conn->peer, "hand-off outside an attempt", nullptr);
    return Ran::failed;
  } catch (...) {
    disarmThrowTrace();
    logPanic(ex.conn->peer, "unknown failure", nullptr);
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

// Whether the request's body is all here, may be gathered by the loop, or is for a worker to
// read as it comes (too large to hold, cut off by the peer's end, or awaited with "100
// Continue").
Arrival bodyArrival(const RequestHead& h, std::string_view bytes, bool eof, bool mayContinue) {
  std::string_view rest = bytes.substr(h.size);
  bool here = false;
  switch (h.body) {
    case BodyKind::none:
      return Arrival::here;
    case BodyKind::length:
      here = rest.size() >= h.contentLength;
      if (!here && h.contentLength > gatherLimit) return Arrival::worker;
      break;
    case BodyKind::chunked:
      here = scanChunkedBody(rest) != BodyScan::needMore;
      break;
  }
  if (here) return Arrival::here;
  if (eof || mayContinue || rest.size() > gatherLimit) return Arrival::worker;
  return Arrival::gather;
}

thread_local std::string tEventLines;        // log lines of the requests of one event on a loop
thread_local std::string tOut;               // their answers
thread_local std::string tAttemptLines;      // an attempt's lines, until it is kept or dropped
thread_local char* tAttemptSpare = nullptr;  // the loop's read buffer when the attempt began

// Runs a request of a route that may block as an attempt on the loop (see HandOff).
// Sets *kept to false when the stall watch took the loop from this thread meanwhile.
Ran attemptOnLoop(Exchange& ex, const Target& rt, bool* kept) {
  Loop* loop = ex.conn->loop;
  tAttemptLines.clear();
  ex.attempt = true;
  loop->attemptFd = ex.conn->fd;
  tAttemptSpare = loop->spare;
  uint32_t mark = beginAttempt(loop->stall);
  Ran ran;
  {
    LogHold hold(tAttemptLines);
    ran = runExchange(ex, rt);
  }
  *kept = endAttempt(loop->stall, mark);
  if (!*kept) tLoop = nullptr;  // from here on this thread is a worker
  if (ran != Ran::redo) tEventLines.append(tAttemptLines);
  return ran;
}

// Serves the requests buffered on `c` in order. On a loop it stops at the first request that
// must go to a worker, and returns lost when the loop was taken from this thread during an
// attempt (what is left of `c` is then this thread's to serve as a worker; the way it ends is
// in c->closing); on a worker it runs them all.
AfterRequests serveBuffered(Conn* c, const Router& router, bool onLoop, std::string& out) {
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
    if (bytes.empty() && c->eof) return AfterRequests::close;
    if (bytes.empty()) return AfterRequests::readMore;
    ParseResult pr = parseRequestHead(bytes, tHead, c->scan);
    if (pr.status == ParseStatus::needMore)
      return c->eof ? AfterRequests::close : AfterRequests::readMore;
    if (pr.status == ParseStatus::refused) {
      out.append(refusalAnswer(pr.refusal));
      return pr.refusal == Refusal::tooLarge ? AfterRequests::linger : AfterRequests::close;
    }
    const RequestHead& h = tHead;
    Exchange& ex = tExchange;
    Request& r = tRequest;
    bool attempt = false;
    if (onLoop) {
      bool mayContinue = h.expectContinue && h.bodyDeclared && (h.major > 1 || h.minor >= 1);
      Arrival arrival = bodyArrival(h, bytes, c->eof, mayContinue);
      if (arrival == Arrival::gather) {
        c->scan = HeadScan{};  // parsed again with the rest of its body
        return AfterRequests::readMore;
      }
      if (arrival == Arrival::worker) return AfterRequests::toWorker;  // parsed again there
    }
    fillRequest(r, h, c);
    resetExchange(ex, c, &r, h, onLoop, &out);
    Target rt = h.expectUnknown ? Target{nullptr, expectationFailedHandler} : route(router, r, ex);
    if (onLoop && !rt.neverBlocks) {
      // A worker would send "100 Continue" as the page first reads the body: leave it that.
      // And with no spare thread to take the loop on, a page that stalled could not be moved:
      // it goes to a worker at once, so that the loop never runs a stalled page itself.
      if (ex.body.mayContinue || !spareReady()) return AfterRequests::toWorker;
      attempt = true;
    }
    Bytes before = c->in;
    c->in.consume(h.size);
    c->scan = HeadScan{};
    bool kept = true;
    Ran ran = attempt ? attemptOnLoop(ex, rt, &kept) : runExchange(ex, rt);
    if (ran == Ran::redo) {
      out.resize(ex.outMark);
      c->in = before;  // nothing was read since: the bytes are all still there
      c->scan = HeadScan{};
      return kept ? AfterRequests::toWorker : AfterRequests::lost;
    }
    AfterRequests after = AfterRequests::readMore;
    if (ran == Ran::failed) {
      after = AfterRequests::close;
    } else if (ex.answer.closeAfter) {
      after = ex.body.done ? AfterRequests::close : AfterRequests::linger;
    } else if (!ex.body.done) {
      // The answer was framed before the body was drained (a handler that never wrote);
      // drop what is left, which the drain limit keeps small.
      try {
        if (!discard(ex, drainLimit)) after = AfterRequests::linger;
      } catch (...) {
        after = AfterRequests::close;
      }
    }
    if (!kept) {
      if (after != AfterRequests::readMore)
        c->closing = after == AfterRequests::linger ? Closing::linger : Closing::now;
      return AfterRequests::lost;
    }
    if (after != AfterRequests::readMore) return after;
  }
}

void serveOnWorker(Conn* c) {
  std::string out;
  AfterRequests next = AfterRequests::close;
  try {
    if (!c->out.empty()) {
      sendBlocking(*c, c->out);
      std::string().swap(c->out);
    }
    if (c->closing != Closing::none) {
      closeConn(c, c->closing);
      return;
    }
    next = serveBuffered(c, *c->loop->batch->router, false, out);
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

// Keeps only the bytes of a partial request, in a block of their own, so that the loop's read
// buffer serves the next connection.
void keepPartial(Conn* c) {
  std::string_view u = c->in.unread();
  if (!c->in.borrowed) {
    if (u.empty()) c->in.release();
    return;
  }
  if (u.empty()) {
    c->in = Bytes{};
    return;
  }
  char* own = static_cast<char*>(malloc(u.size()));
  if (!own) throw std::bad_alloc();
  memcpy(own, u.data(), u.size());
  Bytes b;
  b.data = own;
  b.size = b.cap = static_cast<uint32_t>(u.size());
  c->in = b;
}

// The loop was taken from this thread while it ran an attempt of `c`: the thread serves what is
// left of `c` as a worker (at the lowest priority, which the stall watch gave it) and then ends.
void continueOffLoop(Conn* c) {
  // The loop got a read buffer of its own: the old one is this connection's, or no one's.
  if (c->in.borrowed) {
    c->in.borrowed = false;
  } else {
    free(tAttemptSpare);
  }
  logWrite(tEventLines);
  tEventLines.clear();
  c->out.append(tOut);
  tOut.clear();
  serveOnWorker(c);
}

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

// Sends a served connection's answers and does what its requests left to do.
void complete(Loop* loop, const Pending& p) {
  Conn* c = p.conn;
  std::string_view bytes(loop->batch->answers.data() + p.from, p.size);
  bool gone = false;
  size_t sent = bytes.empty() ? 0 : sendSome(c->fd, bytes, &gone);
  if (gone && p.next != AfterRequests::toWorker) {
    closeConn(c, Closing::now);
    return;
  }
  if (sent < bytes.size()) c->out.assign(bytes.substr(sent));
  switch (p.next) {
    case AfterRequests::toWorker:
      unwatch(*loop, c->fd);
      submit(loop->batch->server->workers, c);
      return;
    case AfterRequests::close:
    case AfterRequests::linger: {
      Closing how = p.next == AfterRequests::linger ? Closing::linger : Closing::now;
      if (c->out.empty()) {
        closeConn(c, how);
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
  Batch& b = *loop->batch;
  if (!b.log.empty()) {
    logWrite(b.log);
    b.log.clear();
    if (b.log.capacity() > 4 * batchLogBytes) std::string().swap(b.log);
  }
  for (const Pending& p : b.pending) complete(loop, p);
  b.pending.clear();
  b.answers.clear();
  if (b.answers.capacity() > attemptBytes) std::string().swap(b.answers);
}

// Reads what the socket has: into the loop's buffer when the connection holds no bytes, else
// after its own bytes, which grow by what arrives. False when the connection was closed.
bool readSome(Loop* loop, Conn* c, bool peerDone, bool& drained) {
  drained = true;
  if (c->eof) return true;
  bool appending = c->in.cap != 0;
  if (!appending) {
    c->in.data = loop->spare;
    c->in.cap = readChunk;
    c->in.borrowed = true;
  }
  char* into = appending ? loop->spare : c->in.data + c->in.size;
  size_t room = appending ? readChunk : c->in.cap - c->in.size;
  ssize_t n = ::recv(c->fd, into, room, 0);
  if (n > 0) {
    if (appending) {
      c->in.reserveTail(static_cast<size_t>(n));
      memcpy(c->in.data + c->in.size, into, static_cast<size_t>(n));
    }
    c->in.size += static_cast<uint32_t>(n);
    drained = static_cast<size_t>(n) < room && !peerDone;
  } else if (n == 0) {
    c->eof = true;
  } else if (errno == EINTR) {
    drained = false;
  } else if (errno != EAGAIN) {
    closeConn(c, Closing::now);
    return false;
  }
  return true;
}

}  // namespace

void onEvent(Loop& on, void* data, bool peerDone) {
  Loop* loop = &on;
  Conn* c = static_cast<Conn*>(data);
  if (c->dead || c->queued) return;  // a queued one reads again once its buffered turn is done
  c->handoff.load(std::memory_order_acquire);
  // The peer's end may come with the same edge as its last bytes; a short read then does not
  // mean that nothing is left to read, and no later edge would bring the end.
  if (!c->out.empty()) {
    // Answers of an earlier batch, whose lines are written: they go out now.
    bool gone = false;
    size_t sent = sendSome(c->fd, c->out, &gone);
    if (gone) {
      closeConn(c, Closing::now);  // the answers still waiting have no one to go to
      return;
    }
    c->out.erase(0, sent);
    if (!c->out.empty()) return;  // still full: the next writable edge brings us back
    std::string().swap(c->out);
    if (c->closing != Closing::none) {
      closeConn(c, c->closing);
      return;
    }
  }
  // Edge-triggered: a read that comes back short has drained the socket; one that filled the
  // room may have left more, which the socket is re-armed for (see rearm). Requests still
  // buffered from a cut turn are served before anything more is read, so that a peer that
  // pipelines without pause holds a turn's bytes, not all it sent.
  bool drained = false;
  if (c->cut) {
    c->cut = false;
  } else if (!readSome(loop, c, peerDone, drained)) {
    return;
  }
  std::string& out = tOut;
  out.clear();
  tEventLines.clear();
  AfterRequests next;
  {
    LogHold hold(tEventLines);
    try {
      next = serveBuffered(c, *loop->batch->router, true, out);
    } catch (...) {
      next = AfterRequests::close;  // out of memory: this connection cannot go on, the loop can
    }
  }
  if (next == AfterRequests::lost) {
    continueOffLoop(c);
    return;
  }
  if (next == AfterRequests::toWorker) {
    // The worker reads from the connection's own buffer; the loop keeps its block.
    if (c->in.borrowed) {
      std::string_view u = c->in.unread();
      Bytes b;
      b.reserveTail(std::max(u.size(), readChunk / 4));
      memcpy(b.data, u.data(), u.size());
      b.size = static_cast<uint32_t>(u.size());
      c->in = b;
    }
    c->scan = HeadScan{};
  } else {
    keepPartial(c);
  }
  Batch& b = *loop->batch;
  b.log.append(tEventLines);
  b.pending.push_back({c, next, drained, b.answers.size(), out.size()});
  b.answers.append(out);
}

void onAgain(Loop& loop, void* data) {
  Conn* c = static_cast<Conn*>(data);
  c->queued = false;
  onEvent(loop, c, false);
}

void afterEvent(Loop& loop) {
  Batch& b = *loop.batch;
  if (b.pending.size() >= batchAnswers || b.log.size() >= batchLogBytes) flushBatch(&loop);
}

void endBatch(Loop& loop) {
  flushBatch(&loop);
  for (Conn* c : loop.batch->closed) delete c;
  loop.batch->closed.clear();
}

namespace {

void serveJob(void* c) {
  serveOnWorker(static_cast<Conn*>(c));
}

// Makes the server: its loops (one per core), its workers and its lingering closer, whose
// threads are all there from its start.
Server* startServer(const Router& router) {
  Server* s = new Server;
  s->workers.serve = serveJob;
  size_t n = loopCount();
  s->workers.cores = n;
  // A spare per loop, so that loops whose pages stall at once each find one.
  startKeeper(std::max<size_t>(n, 2));
  for (size_t i = 0; i < n; ++i) {
    Batch* batch = new Batch;
    batch->server = s;
    batch->router = &router;
    s->loops.push_back(startLoop(batch, readChunk));
  }
  startWatchdog(s->workers);
  startLingerer(s->lingerer);
  return s;
}

bool passingAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK ||
         err == ETIMEDOUT || err == ECONNRESET || err == ECONNABORTED;
}

}  // namespace

void serve(Listener& l, const Router& router) {
  static std::atomic<bool> served{false};
  if (served.exchange(true)) throw std::logic_error("http: serve runs once per process");
  const std::vector<Loop*>& loops = startServer(router)->loops;
  size_t next = 0;
  std::chrono::milliseconds delay{0};
  for (;;) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int fd =
        ::accept4(l.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (l.closed.load()) return;
      if (err == EINTR) continue;  // a signal for another task: nothing failed
      if (!passingAcceptError(err)) return;
      delay = nextAcceptDelay(delay);
      logPrint("http: Accept error: accept unix " + l.path + ": accept4: " + systemErrorText(err) +
               "; retrying in " + formatDelay(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    Conn* c = new Conn;
    c->fd = fd;
    c->listener = &l;
    c->peer = peerText(addr);
    c->loop = loops[next++ % loops.size()];
    watchConn(c, Watch::add, false);
  }
}

}  // namespace http
