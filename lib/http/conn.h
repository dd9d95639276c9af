// The state of the server's connections and requests, shared by the parts of the request path
// (server.cpp, conn.cpp, body.cpp, response.cpp, router.cpp, api.cpp). Private to lib/http.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "http/linger.h"
#include "http/parser.h"
#include "http/workers.h"

namespace http {

struct Loop;
struct Exchange;

constexpr size_t readChunk = 64 << 10;       // bytes asked of the socket at a time
constexpr uint64_t drainLimit = 256 << 10;   // body bytes dropped to keep a connection open
constexpr size_t attemptBytes = 1 << 20;     // an attempt's answer beyond this goes to a worker
constexpr size_t responseBufferSize = 2048;  // body bytes a handler's writes gather

// Bytes received and not yet consumed. Raw storage: growing it must not zero-fill.
struct Bytes {
  char* data = nullptr;
  uint32_t size = 0, cap = 0, pos = 0;
  bool borrowed = false;  // the block is a loop's read buffer

  std::string_view unread() const { return {data + pos, size - pos}; }
  void consume(size_t n) {
    pos += static_cast<uint32_t>(n);
    if (pos == size) pos = size = 0;
  }
  // Room for at least `n` more bytes at the end.
  void reserveTail(size_t n) {
    if (cap - size >= n) return;
    if (pos) {
      memmove(data, data + pos, size - pos);
      size -= pos;
      pos = 0;
      if (cap - size >= n) return;
    }
    size_t want = std::max<size_t>(size + n, cap * 2);
    char* grown = static_cast<char*>(malloc(want));
    if (!grown) throw std::bad_alloc();
    if (size) memcpy(grown, data, size);
    if (!borrowed) free(data);
    borrowed = false;
    data = grown;
    cap = static_cast<uint32_t>(want);
  }
  void release() {
    if (!borrowed) free(data);
    *this = Bytes{};
  }
};

enum class Closing { none, now, linger };

// One accepted connection, from its accept to its close.
struct Conn {
  int fd = -1;
  Loop* loop = nullptr;
  const Listener* listener = nullptr;
  std::string peer;
  Bytes in;
  std::string out;  // answer bytes a loop could not send yet
  HeadScan scan;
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
  uint64_t left = 0;  // of a length body; of the current chunk
  bool inChunk = false;
  bool done = false;    // end of body seen
  bool failed = false;  // a read failed: the connection cannot be reused
  bool declared = false;
  bool mayContinue = false;  // a "100 Continue" may be sent when the body is first read
  bool sentContinue = false;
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

// One request and its answer.
struct Exchange {
  Conn* conn = nullptr;
  Request* req = nullptr;
  bool onLoop = false;
  bool attempt = false;        // held on a loop, may be handed off
  size_t outMark = 0;          // where this answer starts in *out
  std::string* out = nullptr;  // framed answer bytes go here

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
  size_t from, size;  // its answer bytes in Batch::answers
};

struct Server;

// What the request path keeps per loop: the current batch of events. Lives beside the loop, not
// on its thread's stack, so that the thread that takes the loop over from a stalled one goes on
// with the same batch.
struct Batch {
  Server* server = nullptr;
  const Router* router = nullptr;
  std::vector<Conn*> closed;  // connections closed during the current batch of events
  std::string log;            // the batch's log lines
  std::string answers;        // the batch's answer bytes
  std::vector<Pending> pending;
};

// The server: its loops, its workers and its lingering closer. One per process, made by the
// first `serve` and alive until the process ends, since nothing ever joins its threads.
struct Server {
  Workers workers;
  Lingerer lingerer;
  std::vector<Loop*> loops;
};

// Socket I/O on a connection (conn.cpp). Only on the thread that owns the connection.

// Throws std::runtime_error "OP unix LISTENER->PEER: OP: REASON".
[[noreturn]] void throwErrno(const Conn& c, const char* op, int err);

// Sends everything, waiting when the socket is full (only on a worker). Throws when the peer
// is gone.
void sendBlocking(Conn& c, std::string_view bytes);

// Sends what the socket takes now; returns how much. Sets *gone when the peer can never take
// the rest (it closed or reset), as opposed to a socket that is only full.
size_t sendSome(int fd, std::string_view bytes, bool* gone = nullptr);

// Reads more bytes into the connection's buffer, waiting for them. False at the end of the
// stream. On a loop, where nothing may wait, throws HandOff instead.
bool receiveMore(Conn& c);

// Closes the connection `how` and frees it (at the end of the batch, on its loop).
void closeConn(Conn* c, Closing how);

}  // namespace http
