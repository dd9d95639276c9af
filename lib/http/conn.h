// One accepted connection: its socket, its bytes and where its requests stand, and the socket
// I/O and closing done on it (conn.cpp). Private to lib/http.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/body.h"
#include "http/bytes.h"
#include "http/http.h"
#include "http/loop.h"
#include "http/parser.h"
#include "http/router.h"

namespace http {

struct Exchange;

enum class Closing { none, now, linger };

// A request routed while its body is still arriving: kept with its connection until it has
// run, so that each arrival costs only its new bytes. Its head stays at the front of the
// connection's unread bytes and is parsed once more when it runs: a peer that gathers holds
// its bytes and this record, not a parsed field for every line of its head.
struct Gathering {
  size_t headSize = 0;
  BodyCursor body;     // its scan so far: the framing of a chunked body, up to `scanned`
  size_t scanned = 0;  // bytes after the head fed to body.chunks
  Target target;
  std::string redirect;
};

// An answer kept back until the body its handler left unread is dropped, as a server that
// drops that body before it sends the answer's head would keep it.
struct Dropping {
  BodyCursor body;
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

// Closes the connection `how` and frees it: closeConn at once, off its loop (a worker's, or a
// page's that left the loop); closeOnLoop on its loop's thread, at the end of the loop's batch.
void closeConn(Conn* c, Closing how);
void closeOnLoop(Conn* c, Closing how);

}  // namespace http
