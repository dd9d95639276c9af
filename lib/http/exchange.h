// One request and its answer as a thread serves them (Exchange), what a loop's thread holds
// meanwhile (Held), the records a thread serves with (Desk), and leaving the loop (leave.cpp).
// Private to lib/http.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/conn.h"
#include "http/http.h"
#include "http/parser.h"

namespace http {

constexpr uint64_t drainLimit = 256 << 10;   // body bytes dropped to keep a connection open
constexpr size_t heldBytes = 64 << 10;       // answer bytes an event holds before they go out
constexpr size_t responseBufferSize = 2048;  // body bytes a handler's writes gather

// The exchange's request body: where it stands, and what its answer owes it. Reset by
// assignment for each request.
struct BodyState {
  BodyCursor cursor;
  bool declared = false;
  bool mayContinue = false;  // a "100 Continue" may be sent when the body is first read
  bool sentContinue = false;
  // Not all here and not read: the loop drops it after the answer (a page that left the loop
  // drops it before its head, blocking, as on any worker).
  bool dropLater = false;
};

// Where the answer stands. Reset by assignment for each request.
struct AnswerState {
  int status = 0;
  bool isHead = false;
  bool atLeast11 = true;
  bool keepAlive10 = false;
  bool closeAfter = false;
  bool headSent = false;
  bool chunking = false;
  bool handlerDone = false;
  bool discardBody = false;  // HEAD or a status without body: count, never send
  int64_t declaredLength = -1;
  uint64_t written = 0;
};

// What a loop's thread holds while it serves one connection's event: the log lines and the
// answer bytes of its requests, which go out after the event (endBatch, complete) or, when a
// page leaves the loop, at that moment (leave.cpp). Part of the loop's Desk. While a page runs
// under the stall watch (Exchange::attempt), the watch's thread may leave the loop for it: the
// loop's thread then adds lines and bytes only under the watch's `handover` lock, and a page
// that finds `left` set goes on as on a worker, owning what is left here.
struct Held {
  std::string lines;
  std::string out;  // answers of the connection being served
  Conn* conn = nullptr;
  std::recursive_mutex* guard = nullptr;  // the stall watch's handover lock of its loop
  std::atomic<bool> left{false};
  // A page runs under the stall watch (from before its attempt begins until it ends): only then
  // may the watch's thread reach these, so only then are lines added under `guard`. The loop's
  // thread's own.
  bool watched = false;
};

// The log sink (LogSink) of a loop's thread while it serves an event, given its Held: takes
// each line into Held::lines under the watch's lock, until the page has left the loop; from
// then on the lines are written as usual, without the lock (whoever took the page may be
// waiting for it).
bool holdLine(void* held, std::string_view line);

// One request and its answer.
struct Exchange {
  Conn* conn = nullptr;
  Request* req = nullptr;
  bool onLoop = false;         // on a loop's thread: bytes are held (see Held)
  bool attempt = false;        // on a loop under the stall watch: the page may leave the loop
  Held* held = nullptr;        // on a loop: what its thread holds
  std::string* out = nullptr;  // framed answer bytes go here
  size_t outMark = 0;          // where this answer starts in *out, unless sent meanwhile
  // The watch's lock while this thread adds to what it holds (see HeldGuard in response.cpp).
  std::unique_lock<std::recursive_mutex> heldLock;

  BodyState body;
  AnswerState answer;
  // Kept from request to request for their capacity: cleared, never reassigned.
  Header header;
  std::string buf;       // up to responseBufferSize bytes of body
  std::string redirect;  // target of the router's redirect
};

// What a thread works with while it serves requests, reused from request to request so that
// serving one allocates nothing: the records of the request being served and, on a loop, what
// the loop's thread holds and the loop's read block. A loop's thread uses its loop's desk
// (LoopState::desk). A page that leaves its loop keeps the desk it began on (its exchange is
// in it) and the loop gets a new one (makeDesk); that thread frees it once it has served what
// is left of the connection. A worker makes one for each connection it serves.
struct Desk {
  RequestHead head;
  Request request;
  Exchange exchange;
  Held held;
  char* block = nullptr;  // readChunk bytes, lent to the connection being read (Bytes::borrow)

  Desk() = default;
  Desk(const Desk&) = delete;
  Desk& operator=(const Desk&) = delete;
  ~Desk() { free(block); }
};

// A desk for a loop, with its read block. Waits and tries again while memory is short (a loop
// cannot go on without one). Any thread.
Desk* makeDesk();

// Leaving the loop (leave.cpp). Only on the thread that serves the exchange.

// Takes the exchange's page off its loop, if it runs there under the stall watch: the lines
// and answer bytes the loop's thread holds go out (lines first), the loop goes on on a new
// thread, and this one, now below the loops in priority, goes on with the page as a worker
// would. True once the page is off the loop (also when the watch took it earlier); false for
// an exchange that cannot leave.
bool takeOffLoop(Exchange& ex);

// The wait hook (sys::WaitHook) of a thread that runs a page on its loop under the stall watch,
// given the page's exchange: takeOffLoop. Installed by the server for the page's run; installed
// again when the page could not leave (no spare ready), so that its next wait tries again.
void leaveHook(void* exchange);

// The turn hook (sys::setTurnHook) of a thread that runs a page under the stall watch, given
// the page's exchange: on the loop, once the page has used the watch's CPU budget
// (attemptRanLong), takes it off the loop as the monitor would (takeOffLoop); once the page is
// off its loop (the watch may have taken it meanwhile), sends what it holds and waits its turn
// with the threads below the loops (gate.h).
void pageTurn(void* exchange);

// Sends now what the loop's thread holds for the exchange, lines first: when the held answer
// outgrows heldBytes, when its peer is gone, before a failure is logged. What the socket does
// not take at once is sent by leaving the loop (a request the server answers itself keeps it
// held). Throws the write failure when the peer is gone.
void sendHeld(Exchange& ex);

}  // namespace http
