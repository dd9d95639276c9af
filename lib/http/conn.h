// The state of the server's connections and requests, shared by the parts of the request path
// (server.cpp, conn.cpp, body.cpp, response.cpp, router.cpp, api.cpp, listener.cpp). Private
// to lib/http.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "http/body.h"
#include "http/http.h"
#include "http/linger.h"
#include "http/loop.h"
#include "http/parser.h"
#include "http/router.h"
#include "http/workers.h"

namespace http {

struct Exchange;

constexpr size_t readChunk = 64 << 10;       // bytes asked of the socket at a time
constexpr uint64_t drainLimit = 256 << 10;   // body bytes dropped to keep a connection open
constexpr size_t heldBytes = 64 << 10;       // answer bytes an event holds before they go out
constexpr size_t responseBufferSize = 2048;  // body bytes a handler's writes gather

// Bytes received and not yet consumed: the block they are in, and where they stand in it. Raw
// storage: growing it must not zero-fill. The block is the connection's own, or a loop's read
// block that the loop lends it while it reads the connection (borrow), so that a connection
// whose requests are all served holds no block between its events. A borrowed block is never
// freed here; before the loop reads another connection the bytes keep a block of their own
// (keepOwn), or the block becomes theirs (adopt, once the loop has another).
struct Bytes {
  char* data = nullptr;
  uint32_t size = 0, cap = 0, pos = 0;

  std::string_view unread() const { return {data + pos, size - pos}; }
  void consume(size_t n) {
    pos += static_cast<uint32_t>(n);
    if (pos == size) pos = size = 0;
  }
  // Whether it has a block (its own or a borrowed one).
  bool holdsBlock() const { return cap != 0; }
  bool borrowed() const { return lent; }
  // Reads go into `block` (of `bytes` bytes), which stays its lender's. Only while it holds no
  // block.
  void borrow(char* block, size_t bytes) {
    data = block;
    cap = static_cast<uint32_t>(bytes);
    size = pos = 0;
    lent = true;
  }
  // Room for at least `n` more bytes at the end; grows into a block of its own. Throws
  // std::bad_alloc.
  void reserveTail(size_t n) {
    if (cap - size >= n) return;
    if (pos) {
      memmove(data, data + pos, size - pos);
      size -= pos;
      pos = 0;
      if (cap - size >= n) return;
    }
    moveTo(std::max<size_t>(size + n, cap * 2));
  }
  // Appends `n` bytes from `from`, growing as needed. Throws std::bad_alloc.
  void append(const char* from, size_t n) {
    reserveTail(n);
    memcpy(data + size, from, n);
    size += static_cast<uint32_t>(n);
  }
  // The unread bytes in a block of their own of at least `least` bytes; a borrowed block goes
  // back to its lender. With nothing unread and `least` 0 no block is kept at all. Throws
  // std::bad_alloc (the bytes then stay where they are).
  void keepOwn(size_t least = 0) {
    if (!lent) {
      if (least == 0 && pos == size) release();
      return;
    }
    if (least == 0 && pos == size) {
      *this = Bytes{};
      return;
    }
    moveTo(std::max<size_t>(size - pos, least));
  }
  // The borrowed block becomes its own: its lender has another and no longer frees it.
  void adopt() { lent = false; }
  void release() {
    if (!lent) free(data);
    *this = Bytes{};
  }

 private:
  // Moves the unread bytes to the start of a new block of `want` bytes, its own.
  void moveTo(size_t want) {
    char* grown = static_cast<char*>(malloc(want));
    if (!grown) throw std::bad_alloc();
    size_t n = size - pos;
    if (n) memcpy(grown, data + pos, n);
    if (!lent) free(data);
    lent = false;
    data = grown;
    cap = static_cast<uint32_t>(want);
    size = static_cast<uint32_t>(n);
    pos = 0;
  }
  bool lent = false;
};

enum class Closing { none, now, linger };

// A request routed while its body is still arriving: kept with its connection until it has
// run, so that each arrival costs only its new bytes. Its head stays at the front of the
// connection's unread bytes and is parsed once more when it runs: a peer that gathers holds
// its bytes and this record, not a parsed field for every line of its head.
struct Gathering {
  size_t headSize = 0;
  BodyKind body = BodyKind::none;
  uint64_t contentLength = 0;  // of a length body
  Target target;
  std::string redirect;
  ChunkedDecoder chunks;  // a chunked body scanned so far
  size_t scanned = 0;     // body bytes fed to `chunks`
};

// An answer kept back until the body its handler left unread is dropped, as a server that
// drops that body before it sends the answer's head would keep it.
struct Dropping {
  BodyKind kind = BodyKind::none;
  uint64_t left = 0;      // of a length body
  ChunkedDecoder chunks;  // of a chunked body
  uint64_t dropped = 0;   // data bytes of a chunked body so far
  bool atLeast11 = true;  // of the request
  std::string answer;
};

// One accepted connection, from its accept to its close. Owned by one thread at a time, which
// alone touches its fields: the loop that watches it, until the loop hands it to a worker
// (complete) or a page of it leaves the loop (leave.cpp); then that thread, until it gives the
// socket back (watchConn) or closes it. `handoff` orders each passing. While a page of it runs
// under the stall watch, the bytes and lines held for it are in its loop's desk, not in it.
struct Conn {
  int fd = -1;
  Loop* loop = nullptr;
  const Listener* listener = nullptr;
  std::string peer;
  Bytes in;
  std::string out;  // answer bytes a loop could not send yet
  HeadScan scan;
  std::unique_ptr<Gathering> gathering;  // the first buffered request, while its body arrives
  std::unique_ptr<Dropping> dropping;    // the first buffered bytes are an unread body
  bool eof = false;
  bool watchingOut = false;  // the loop waits for room to send c->out
  bool dead = false;         // closed by its loop; freed once the loop's batch of events is done
  bool cut = false;     // its loop's turn ended with requests still buffered (see serveBuffered)
  bool queued = false;  // waits in its loop's `again` list for its next turn
  Closing closing = Closing::none;
  Exchange* ex = nullptr;  // the request being answered
  // Passes the connection between threads: stored (release) before the socket is re-armed,
  // loaded (acquire) when its event arrives, so the new owner sees the old owner's writes.
  std::atomic<uint32_t> handoff{0};
};

// Where the request body stands. Reset by assignment for each request.
struct BodyState {
  BodyKind kind = BodyKind::none;
  uint64_t left = 0;      // of a length body
  ChunkedDecoder chunks;  // of a chunked body
  bool done = false;      // end of body seen
  bool failed = false;    // a read failed: the connection cannot be reused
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

enum class AfterRequests { readMore, toWorker, close, linger, lost };

// A connection served in the current batch: what to do once the batch's log lines are out.
struct Pending {
  Conn* conn;
  AfterRequests next;
  bool drained;
  size_t from, size;  // its answer bytes in LoopState::answers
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

// The server: its loops, its workers and its lingering closer. One per process, made by the
// first `serve` and alive until the process ends, since nothing ever joins its threads.
struct Server {
  Workers workers;
  Lingerer lingerer;
  std::vector<Loop*> loops;
  size_t nextLoop = 0;  // counts admitted connections: the accepting thread's alone
};

// The server for the accept loop (server.cpp). Only on the thread that runs `serve`.

// Makes the server for `router`, which must outlive it: its loops (one per core), its workers
// and its lingering closer, whose threads are all there from its start and run until the
// process ends. Once per process. Throws std::runtime_error "CALL: REASON" when a thread or a
// loop cannot be made.
Server* startServer(const Router& router);

// Gives the accepted socket `fd` (non-blocking), from `peer` on `listener`, to the next of the
// server's loops in turn; from then on the connection and the socket are that loop's, which
// closes them. `listener` must outlive the connection. Throws std::bad_alloc (the socket is
// then still the caller's).
void admit(Server& server, int fd, const Listener& listener, std::string peer);

// Socket I/O on a connection (conn.cpp). Only on the thread that owns the connection.

// Gives the socket to its loop to watch (add) or changes what the loop waits for (change):
// for reading and, with wantOut, for room to send. After the call the connection may be the
// loop's thread's.
void watchConn(Conn* c, Watch op, bool wantOut);

// Throws std::runtime_error "OP unix LISTENER->PEER: OP: REASON".
[[noreturn]] void throwErrno(const Conn& c, const char* op, int err);

// Sends everything, waiting when the socket is full (only on a worker). Throws when the peer
// is gone.
void sendBlocking(Conn& c, std::string_view bytes);

// Sends what the socket takes now; returns how much. Sets *gone when the peer can never take
// the rest (it closed or reset), as opposed to a socket that is only full.
size_t sendSome(int fd, std::string_view bytes, bool* gone = nullptr);

// Reads more bytes into the connection's buffer, waiting for them. False at the end of the
// stream. On a loop the page first leaves it (takeOffLoop); a request that cannot leave (one the
// server answers itself) throws std::logic_error, which ends its connection.
bool receiveMore(Conn& c);

// Leaving the loop (leave.cpp). Only on the thread that serves the exchange.

// Takes the exchange's page off its loop, if it runs there under the stall watch: the lines
// and answer bytes the loop's thread holds go out (lines first), the loop goes on on a new
// thread, and this one, now below the loops in priority, goes on with the page as a worker
// would. True once the page is off the loop (also when the watch took it earlier); false for
// an exchange that cannot leave.
bool takeOffLoop(Exchange& ex);

// The wait hook (sys::WaitHook) of a thread that runs a page on its loop under the stall watch,
// given the page's exchange: takeOffLoop. Installed by the server for the page's run.
void leaveHook(void* exchange);

// The loops' takeOver (LoopCalls): the stall watch took the page running on `loop`. What the
// loop's thread holds goes out, the page's socket leaves the loop's set, the loop gets a new
// desk and goes on on `next`; the page's thread finds Held::left set. Under the watch's lock.
void takeOver(Loop& loop, KeptThread* next);

// Sends now what the loop's thread holds for the exchange, lines first: when the held answer
// outgrows heldBytes, when its peer is gone, before a failure is logged. What the socket does
// not take at once is sent by leaving the loop (a request the server answers itself keeps it
// held). Throws the write failure when the peer is gone.
void sendHeld(Exchange& ex);

// Closes the connection `how` and frees it: closeConn at once, off its loop (a worker's, or a
// page's that left the loop); closeOnLoop on its loop's thread, at the end of the loop's batch.
void closeConn(Conn* c, Closing how);
void closeOnLoop(Conn* c, Closing how);

}  // namespace http
