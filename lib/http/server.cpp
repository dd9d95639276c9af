// The server loop. One epoll loop per usable core owns the non-blocking sockets; an idle
// connection holds no buffer. A loop gathers each request whole (head and body) and runs it:
// the server's own answers and routes marked neverBlocks directly, every other route as an
// attempt whose answer and log lines are held until it returns. An attempt that must wait
// (HandOff) is dropped untouched and the request goes to a worker thread from a pool that
// grows whenever all workers are busy, so a handler blocked for seconds holds up nobody else;
// an attempt that runs long is moved off the loop by the stall watch. The log lines of a
// batch of events are written in one write before that batch's answers are sent. A connection
// belongs to one thread at a time: the loop until it hands it over, the worker until it gives
// the socket back.
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/body.h"
#include "http/form.h"
#include "http/http.h"
#include "http/parser.h"
#include "http/stall.h"
#include "http/token.h"
#include "http/wire.h"
#include "log/log.h"
#include "text/text.h"
#include "trace/trace.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace http {

namespace {

// The thread sanitizer does not see that re-arming a socket orders everything before it with
// the thread that receives its next event; these tell it.
inline void epollReleased([[maybe_unused]] void* loop) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(loop);
#endif
}
inline void epollAcquired([[maybe_unused]] void* loop) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(loop);
#endif
}

constexpr size_t responseBufferSize = 2048;
constexpr uint64_t drainLimit = 256 << 10;
constexpr size_t readChunk = 64 << 10;
constexpr size_t traceLimit = 65536;
constexpr size_t workerStack = 64 << 20;
constexpr size_t maxFormBody = 10485760;
// A body up to this size is gathered by the loop before its request runs (a slow peer holds
// bytes, not a thread); a larger one goes to a worker at once, which reads it as it comes and
// so decodes it no later than it would have.
constexpr size_t gatherLimit = 64 << 10;
constexpr size_t attemptBytes = 1 << 20;  // an attempt's answer beyond this goes to a worker
// A batch's log lines are written once they reach either bound, then its answers are sent.
constexpr size_t batchLogBytes = 32 << 10;
constexpr size_t batchAnswers = 64;
constexpr int maxEvents = 256;

}  // namespace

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

struct Loop;
struct Exchange;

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
  Closing closing = Closing::none;
  Exchange* ex = nullptr;  // the request being answered
  // Passes the connection between threads: stored (release) before the socket is re-armed,
  // loaded (acquire) when its event arrives, so the new owner sees the old owner's writes.
  std::atomic<uint32_t> handoff{0};
};

// One request and its answer.
struct Exchange {
  Conn* conn = nullptr;
  Request* req = nullptr;
  bool onLoop = false;
  bool attempt = false;        // held on a loop, may be handed off
  size_t outMark = 0;          // where this answer starts in *out
  std::string* out = nullptr;  // framed answer bytes go here

  // Request body.
  BodyKind body = BodyKind::none;
  uint64_t left = 0;  // of a length body; of the current chunk
  bool inChunk = false;
  bool bodyDone = false;    // end of body seen
  bool bodyFailed = false;  // a read failed: the connection cannot be reused
  bool bodyDeclared = false;
  bool mayContinue = false;  // a "100 Continue" may be sent when the body is first read
  bool sentContinue = false;

  // Answer.
  Header header;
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
  std::string buf;       // up to responseBufferSize bytes of body
  std::string redirect;  // target of the router's redirect
};

enum class AfterRequests { readMore, toWorker, close, linger, lost };

// A connection served in the current batch: what to do once the batch's log lines are out.
struct Pending {
  Conn* conn;
  AfterRequests next;
  bool drained;
  size_t from, size;  // its answer bytes in Loop::answers
};

// A loop's state lives here, not on its thread's stack, so that the thread that takes the loop
// over from a stalled one goes on with the same batch.
struct Loop {
  int epoll = -1;
  const Router* router = nullptr;
  char* spare = nullptr;  // read buffer lent to the connection being read
  epoll_event events[maxEvents];
  int count = 0, next = 0;    // the batch of events and the next one to serve
  std::vector<Conn*> closed;  // connections closed during the current batch of events
  std::string log;            // the batch's log lines
  std::string answers;        // the batch's answer bytes
  std::vector<Pending> pending;
  StallWatch stall;
  Conn* current = nullptr;  // the connection of the attempt in progress
};

thread_local Loop* tLoop = nullptr;  // the loop this thread runs, if it is a loop's

namespace {

[[noreturn]] void throwErrno(const Conn& c, const char* op, int err) {
  throw std::runtime_error(std::string(op) + " unix " + c.listener->path + "->" + c.peer + ": " +
                           op + ": " + systemErrorText(err));
}

// Waits until the socket is ready; only on a worker.
void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// Sends everything, waiting when the socket is full. Throws when the peer is gone.
void sendBlocking(Conn& c, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(c.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitFor(c.fd, POLLOUT);
    } else if (n < 0 && errno == EINTR) {
    } else {
      throwErrno(c, "write", n < 0 ? errno : EPIPE);
    }
  }
}

// Sends what the socket takes now; returns how much. Sets *gone when the peer can never take
// the rest (it closed or reset), as opposed to a socket that is only full.
size_t sendSome(int fd, std::string_view bytes, bool* gone = nullptr) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
    } else {
      if (gone && n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) *gone = true;
      break;
    }
  }
  return sent;
}

void flushOut(Exchange& ex) {
  if (ex.onLoop || ex.out->empty()) return;
  sendBlocking(*ex.conn, *ex.out);
  ex.out->clear();
}

// Reads more bytes into the connection's buffer, waiting for them. False at the end of the
// stream. On a loop, where nothing may wait, the attempt is handed off instead.
bool receiveMore(Conn& c) {
  if (c.eof) return false;
  if (tLoop) throw HandOff{};
  c.in.reserveTail(readChunk);
  for (;;) {
    ssize_t n = ::recv(c.fd, c.in.data + c.in.size, c.in.cap - c.in.size, 0);
    if (n > 0) {
      c.in.size += static_cast<uint32_t>(n);
      return true;
    }
    if (n == 0) {
      c.eof = true;
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      waitFor(c.fd, POLLIN);
      continue;
    }
    throwErrno(c, "read", errno);
  }
}

// --- Request body -------------------------------------------------------------------------

// The next line of a chunked body (without its line end), waiting for it.
std::string_view chunkLine(Conn& c) {
  for (;;) {
    std::string_view u = c.in.unread();
    size_t nl = u.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = u.substr(0, nl);
      c.in.pos += static_cast<uint32_t>(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (u.size() > 4096) throw std::runtime_error("http: chunk line too long");
    if (!receiveMore(c)) throw std::runtime_error("unexpected EOF");
  }
}

size_t readBodyBytes(Exchange& ex, char* buffer, size_t size) {
  Conn& c = *ex.conn;
  if (ex.bodyDone || size == 0) return 0;
  if (ex.mayContinue && !ex.sentContinue && !ex.headSent) {
    ex.sentContinue = true;
    if (!ex.onLoop) sendBlocking(c, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  try {
    if (ex.body == BodyKind::chunked) {
      while (!ex.inChunk) {
        uint64_t n = 0;
        if (!chunkSize(chunkLine(c), n)) throw std::runtime_error("malformed chunk");
        if (n == 0) {
          while (!chunkLine(c).empty()) {  // trailer fields are dropped
          }
          ex.bodyDone = true;
          return 0;
        }
        ex.left = n;
        ex.inChunk = true;
      }
    }
    if (c.in.unread().empty() && !receiveMore(c)) {
      if (ex.body == BodyKind::untilClose) {
        ex.bodyDone = true;
        return 0;
      }
      throw std::runtime_error("unexpected EOF");
    }
    std::string_view u = c.in.unread();
    size_t n = std::min(size, u.size());
    if (ex.body != BodyKind::untilClose) n = static_cast<size_t>(std::min<uint64_t>(n, ex.left));
    memcpy(buffer, u.data(), n);
    c.in.consume(n);
    if (ex.body != BodyKind::untilClose) {
      ex.left -= n;
      if (ex.left == 0) {
        if (ex.body == BodyKind::length) {
          ex.bodyDone = true;
        } else {
          ex.inChunk = false;
          if (!chunkLine(c).empty()) throw std::runtime_error("malformed chunk");
        }
      }
    }
    return n;
  } catch (...) {
    ex.bodyFailed = true;
    ex.bodyDone = true;
    throw;
  }
}

// Reads and drops up to `limit` bytes of body; true when its end came within them.
bool discard(Exchange& ex, uint64_t limit) {
  char sink[16384];
  uint64_t dropped = 0;
  while (dropped <= limit) {
    size_t n = readBodyBytes(ex, sink, sizeof sink);
    if (n == 0) return true;
    dropped += n;
  }
  return ex.bodyDone;
}

// --- Answer framing -----------------------------------------------------------------------

void appendField(std::string& o, std::string_view name, std::string_view value) {
  size_t at = o.size();
  o.append(name);
  o.append(": ");
  o.append(value);
  // A line break in a value would start a field of the handler's choosing.
  for (size_t i = at; i < o.size(); ++i)
    if (o[i] == '\r' || o[i] == '\n') o[i] = ' ';
  o.append("\r\n");
}

// A field whose value the server made itself: nothing in it to neutralise.
void appendOwnField(std::string& o, std::string_view name, std::string_view value) {
  o.append(name);
  o.append(": ");
  o.append(value);
  o.append("\r\n");
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Writes the status line and header fields into ex.out. `body` is the whole body when the
// handler has returned, else its first buffered bytes.
void sendHead(Exchange& ex, std::string_view body) {
  ex.headSent = true;
  if (!ex.status) ex.status = 200;
  Header& h = ex.header;
  bool allowed = bodyAllowed(ex.status);
  bool hasLength = h.has("Content-Length");
  bool hasEncoding = h.has("Transfer-Encoding");
  std::string length;
  if (ex.handlerDone && !hasEncoding && allowed && !hasLength && (!ex.isHead || !body.empty()))
    length = std::to_string(body.size());
  if (hasLength) {
    char* end = nullptr;
    std::string v(h.get("Content-Length"));
    long long n = strtoll(v.c_str(), &end, 10);
    if (!v.empty() && end && *end == 0 && n >= 0) ex.declaredLength = n;
  }
  // A HEAD answer and a status without a body end with their header block.
  bool knownLength = hasLength || !length.empty() || ex.isHead || !allowed;

  std::string_view connection;
  if (hasToken(h.get("Connection"), "close")) ex.closeAfter = true;
  if (ex.keepAlive10 && !ex.closeAfter) {
    if (knownLength) {
      connection = "keep-alive";
    } else {
      ex.closeAfter = true;
    }
  }
  // A peer that waits for "100 Continue" it never got may still send its body, or not.
  if (ex.mayContinue && !ex.bodyDone) ex.closeAfter = true;
  if (ex.bodyDeclared && !ex.closeAfter && !ex.bodyDone) {
    bool tooBig = false;
    if (ex.body == BodyKind::length && ex.left > drainLimit) {
      tooBig = true;
    } else {
      try {
        tooBig = !discard(ex, drainLimit);
      } catch (...) {
        ex.closeAfter = true;
      }
    }
    if (tooBig) {
      ex.closeAfter = true;
      connection = "close";
    }
  }
  if (ex.bodyFailed) ex.closeAfter = true;

  std::string_view contentType;
  if (!h.has("Content-Type") && !h.has("Content-Encoding") && !hasEncoding && allowed &&
      !body.empty())
    contentType = sniffContentType(body);

  if (ex.isHead || !allowed) {
    ex.discardBody = true;
  } else if (knownLength) {
  } else if (ex.atLeast11) {
    ex.chunking = true;
  } else {
    ex.closeAfter = true;
  }

  bool dropConnection = false;
  if (ex.closeAfter) {
    if (connection == "keep-alive") connection = {};
    if (!hasToken(h.get("Connection"), "close")) {
      dropConnection = h.has("Connection");
      if (ex.atLeast11) connection = "close";
    }
  }

  std::string& o = *ex.out;
  o.append(ex.atLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  o.append(std::to_string(ex.status));
  o.push_back(' ');
  o.append(statusText(ex.status));
  o.append("\r\n");
  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(h.fields.size());
  for (auto& f : h.fields) {
    if (dropConnection && iequals(f.first, "Connection")) continue;
    if ((ex.chunking || ex.discardBody) && iequals(f.first, "Transfer-Encoding")) continue;
    if (ex.chunking && iequals(f.first, "Content-Length")) continue;
    fields.push_back(&f);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  for (auto* f : fields) appendField(o, f->first, f->second);
  if (!h.has("Date")) o.append(dateLine());
  if (!length.empty()) appendOwnField(o, "Content-Length", length);
  if (!contentType.empty()) appendOwnField(o, "Content-Type", contentType);
  if (!connection.empty()) appendOwnField(o, "Connection", connection);
  if (ex.chunking) o.append("Transfer-Encoding: chunked\r\n");
  o.append("\r\n");
}

// Passes body bytes below the response buffer: the head first, then framed bytes. Without
// `flush` they wait in ex.out for the caller's next send.
void sendFramed(Exchange& ex, std::string_view bytes, bool flush = true) {
  if (!ex.headSent) sendHead(ex, bytes);
  if (ex.discardBody || bytes.empty()) {
    if (flush) flushOut(ex);
    return;
  }
  std::string& o = *ex.out;
  if (ex.chunking) {
    char size[24];
    int n = snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    o.append(size, static_cast<size_t>(n));
    o.append(bytes);
    o.append("\r\n");
  } else {
    o.append(bytes);
  }
  if (flush) flushOut(ex);
}

void writeBuffered(Exchange& ex, std::string_view bytes) {
  while (bytes.size() > responseBufferSize - ex.buf.size()) {
    if (ex.buf.empty()) {
      sendFramed(ex, bytes);
      return;
    }
    size_t n = responseBufferSize - ex.buf.size();
    ex.buf.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    sendFramed(ex, ex.buf);
    ex.buf.clear();
  }
  ex.buf.append(bytes);
}

// Completes the answer after the handler returned.
void finish(Exchange& ex) {
  ex.handlerDone = true;
  if (!ex.headSent) {
    sendHead(ex, ex.buf);
    if (!ex.discardBody) ex.out->append(ex.buf);
  } else if (!ex.buf.empty()) {
    sendFramed(ex, ex.buf, false);  // goes out with the last chunk, in one send
  }
  ex.buf.clear();
  if (ex.chunking) ex.out->append("0\r\n\r\n");
  // A handler that declared a length and wrote less leaves the peer waiting for the rest.
  if (ex.declaredLength >= 0 && !ex.discardBody &&
      ex.written != static_cast<uint64_t>(ex.declaredLength))
    ex.closeAfter = true;
  flushOut(ex);
}

// --- Routing ------------------------------------------------------------------------------

Exchange& exchangeOf(ResponseWriter& w) {
  return *w.conn->ex;
}

void optionsHandler(ResponseWriter& w, Request& r) {
  w.header().set("Content-Length", "0");
  char sink[4096];
  size_t total = 0;
  while (total < sizeof sink) {
    size_t n = readBody(r, sink, sizeof sink - total);
    if (!n) break;
    total += n;
  }
}

void starHandler(ResponseWriter& w, Request& r) {
  if (r.major > 1 || r.minor >= 1) w.header().set("Connection", "close");
  w.writeHeader(400);
}

void notFoundHandler(ResponseWriter& w, Request&) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write("404 page not found\n");
}

void redirectHandler(ResponseWriter& w, Request& r) {
  Exchange& ex = exchangeOf(w);
  std::string location = escapePath(ex.redirect);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.header().set("Location", location);
  bool get = r.method == "GET";
  if (get || r.method == "HEAD") w.header().set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (get) w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

void expectationFailedHandler(ResponseWriter& w, Request&) {
  w.header().set("Connection", "close");
  w.writeHeader(417);
}

struct Target {
  const Handler* handler = nullptr;
  void (*builtin)(ResponseWriter&, Request&) = nullptr;
  bool neverBlocks = true;
};

Target route(const Router& router, Request& r, Exchange& ex) {
  if (r.target == "*") return {nullptr, r.method == "OPTIONS" ? optionsHandler : starHandler};
  std::string_view path = r.path;
  if (r.method != "CONNECT") {
    std::string clean = cleanPath(r.path);
    if (clean != r.path) {
      ex.redirect = std::move(clean);
      return {nullptr, redirectHandler};
    }
  }
  const Router::Route* best = nullptr;
  for (auto& rt : router.routes) {
    const std::string& p = rt.pattern;
    bool match = !p.empty() && p.back() == '/' ? path.substr(0, p.size()) == p : path == p;
    if (match && (!best || p.size() > best->pattern.size())) best = &rt;
  }
  if (!best) return {nullptr, notFoundHandler};
  return {&best->handler, nullptr, best->neverBlocks};
}

// --- Worker pool --------------------------------------------------------------------------

// About as many workers run at once as there are loops (cores): a request handed over while
// they are all busy waits in the queue for the next of them to finish, which costs no wake-up
// and no thread switch. A worker that blocks (a draw waiting on a locked database) must not hold
// the queue up, so a watchdog looks every millisecond while workers are out: when nothing was
// taken from a waiting queue since its last look, it sets a worker going for every queued
// request, growing the pool as needed.
struct Workers {
  std::mutex lock;
  std::condition_variable wake;      // sleeping workers wait here for a grant
  std::condition_variable watching;  // the watchdog, while no worker runs
  std::deque<Conn*> queue;
  size_t runners = 0;   // workers awake, or granted and about to wake
  size_t sleeping = 0;  // workers waiting for a grant
  size_t grants = 0;    // wake-ups granted and not yet taken by a sleeper
  size_t starting = 0;  // threads granted and not yet running
  size_t cores = 1;
  uint64_t taken = 0;  // requests taken from the queue so far: the watchdog's sign of progress
};

Workers& workers() {
  static Workers* p = new Workers;
  return *p;
}

void serveOnWorker(Conn* c);

void* workerMain(void*) {
  Workers& p = workers();
  std::unique_lock guard(p.lock);
  --p.starting;
  for (;;) {
    if (!p.queue.empty()) {
      Conn* c = p.queue.front();
      p.queue.pop_front();
      ++p.taken;
      guard.unlock();
      serveOnWorker(c);
      guard.lock();
      continue;
    }
    --p.runners;
    ++p.sleeping;
    bool granted = p.wake.wait_for(guard, std::chrono::seconds(5), [&] { return p.grants > 0; });
    --p.sleeping;
    if (!granted) return nullptr;  // idle long enough: the pool shrinks
    --p.grants;                    // the granter counted this worker among the runners
  }
}

void startWorker() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, workerStack);  // reserved; pages are committed on use
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t t;
  int err = pthread_create(&t, &attr, workerMain, nullptr);
  pthread_attr_destroy(&attr);
  if (err) {
    // Without a new thread the queue is served as soon as any worker is free.
    std::lock_guard guard(workers().lock);
    --workers().runners;
    --workers().starting;
  }
}

// Sets one more worker going: a sleeping one if there is one, else a new thread (counted now,
// started by the caller after unlocking). Under the pool's lock.
bool grantRunner(Workers& p) {
  ++p.runners;
  if (p.sleeping > p.grants) {
    ++p.grants;
    p.wake.notify_one();
    return false;
  }
  ++p.starting;
  return true;
}

void* watchdogMain(void*) {
  Workers& p = workers();
  std::unique_lock guard(p.lock);
  uint64_t seen = p.taken;
  size_t step = 1;  // workers added at the next stalled look: doubles while the stall lasts
  for (;;) {
    if (p.runners == 0 && p.queue.empty()) {
      p.watching.wait(guard);
      seen = p.taken;
      step = 1;
      continue;
    }
    p.watching.wait_for(guard, std::chrono::milliseconds(1));
    size_t spawn = 0;
    // A core taken away by other processes also looks like a stall; growing by doubling
    // steps keeps such false alarms cheap, while a real one is met within a few looks.
    size_t coming = p.grants + p.starting;
    if (!p.queue.empty() && p.taken == seen && p.queue.size() > coming) {
      size_t wanted = std::min(step, p.queue.size() - coming);
      for (size_t i = 0; i < wanted; ++i) spawn += grantRunner(p);
      step *= 2;
    } else if (p.taken != seen) {
      step = 1;
    }
    seen = p.taken;
    if (spawn) {
      guard.unlock();
      for (size_t i = 0; i < spawn; ++i) startWorker();
      guard.lock();
    }
  }
}

void submit(Conn* c) {
  Workers& p = workers();
  bool spawn = false;
  {
    std::lock_guard guard(p.lock);
    p.queue.push_back(c);
    if (p.runners < p.cores) {
      if (p.runners == 0) p.watching.notify_one();
      spawn = grantRunner(p);
    }
  }
  if (spawn) startWorker();
}

// --- Closing ------------------------------------------------------------------------------

// Closes sockets 500 ms after their sending side was shut, so that the peer reads the answer
// before the close can reset it.
struct Lingerer {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> queue;
};

Lingerer& lingerer() {
  static Lingerer* l = new Lingerer;
  return *l;
}

void* lingererMain(void*) {
  Lingerer& l = lingerer();
  std::unique_lock g(l.lock);
  for (;;) {
    l.wake.wait(g, [&] { return !l.queue.empty(); });
    auto [when, fd] = l.queue.front();
    if (std::chrono::steady_clock::now() < when) {
      l.wake.wait_until(g, when);
      continue;
    }
    l.queue.pop_front();
    ::close(fd);
  }
}

void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  Lingerer& l = lingerer();
  std::lock_guard guard(l.lock);
  l.queue.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(500), fd);
  l.wake.notify_one();
}

void closeConn(Conn* c, Closing how) {
  // The socket leaves the loop's set before it is closed: a close alone keeps the registration
  // while anything else still holds the socket, and a later event would bring back a freed
  // connection. (A worker's socket is in no set: ENOENT, harmless.)
  epoll_ctl(c->loop->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
  if (how == Closing::linger) {
    lingerClose(c->fd);
  } else {
    ::close(c->fd);
  }
  c->in.release();
  if (tLoop == c->loop) {
    // Events of the batch being served may still name it: they find it dead, not freed.
    c->dead = true;
    c->loop->closed.push_back(c);
  } else {
    delete c;
  }
}

// --- Loops --------------------------------------------------------------------------------

// Sockets a loop owns are watched edge-triggered, so serving a request costs no epoll call. A
// socket handed to a worker leaves the loop's set altogether (no event, not even a hang-up,
// can then reach the loop) and comes back with an ADD, which reports it at once if readable.
void watch(Conn* c, int op, uint32_t events) {
  c->handoff.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = events | EPOLLET | EPOLLRDHUP;
  ev.data.ptr = c;
  Loop* loop = c->loop;  // c may be another thread's once watched
  epoll_ctl(loop->epoll, op, c->fd, &ev);
  epollReleased(loop);
}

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
  ex.body = h.body;
  ex.left = h.body == BodyKind::length ? h.contentLength : 0;
  ex.inChunk = false;
  ex.bodyDone = h.body == BodyKind::none;
  ex.bodyFailed = false;
  ex.bodyDeclared = h.bodyDeclared;
  bool atLeast11 = h.major > 1 || h.minor >= 1;
  ex.mayContinue = h.expectContinue && atLeast11 && h.bodyDeclared;
  ex.sentContinue = false;
  ex.header.fields.clear();
  ex.status = 0;
  ex.isHead = h.method == "HEAD";
  ex.atLeast11 = atLeast11;
  ex.keepAlive10 = h.keepAlive10;
  ex.closeAfter = h.close;
  ex.headSent = ex.chunking = ex.handlerDone = ex.discardBody = false;
  ex.declaredLength = -1;
  ex.written = 0;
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
    case BodyKind::untilClose:
      here = eof;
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
  loop->current = ex.conn;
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
  for (;;) {
    std::string_view bytes = c->in.unread();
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
      if (ex.mayContinue) return AfterRequests::toWorker;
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
    } else if (ex.closeAfter) {
      after = ex.bodyDone ? AfterRequests::close : AfterRequests::linger;
    } else if (!ex.bodyDone) {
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
    next = serveBuffered(c, *c->loop->router, false, out);
    if (!out.empty()) sendBlocking(*c, out);
  } catch (...) {
    next = AfterRequests::close;  // the peer is gone
  }
  switch (next) {
    case AfterRequests::readMore:
      if (c->in.unread().empty()) c->in.release();
      c->watchingOut = false;
      watch(c, EPOLL_CTL_ADD, EPOLLIN);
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
    watch(c, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
  } else if (c->out.empty() && c->watchingOut) {
    c->watchingOut = false;
    watch(c, EPOLL_CTL_MOD, EPOLLIN);
  }
  if (drained || !c->out.empty()) return;
  // More is waiting, yet the loop's other sockets get their turn first: re-arming puts this one
  // at the back of the ready list, so a peer that never pauses starves no one.
  watch(c, EPOLL_CTL_MOD, c->watchingOut ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

// Sends a served connection's answers and does what its requests left to do.
void complete(Loop* loop, const Pending& p) {
  Conn* c = p.conn;
  std::string_view bytes(loop->answers.data() + p.from, p.size);
  bool gone = false;
  size_t sent = bytes.empty() ? 0 : sendSome(c->fd, bytes, &gone);
  if (gone && p.next != AfterRequests::toWorker) {
    closeConn(c, Closing::now);
    return;
  }
  if (sent < bytes.size()) c->out.assign(bytes.substr(sent));
  switch (p.next) {
    case AfterRequests::toWorker:
      epoll_ctl(loop->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
      submit(c);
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
          watch(c, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
        }
      }
      return;
    }
    default:
      rearm(c, p.drained);
      return;
  }
}

// Writes the batch's log lines, then sends its answers: every line before any byte it precedes.
void flushBatch(Loop* loop) {
  if (!loop->log.empty()) {
    logWrite(loop->log);
    loop->log.clear();
    if (loop->log.capacity() > 4 * batchLogBytes) std::string().swap(loop->log);
  }
  for (const Pending& p : loop->pending) complete(loop, p);
  loop->pending.clear();
  loop->answers.clear();
  if (loop->answers.capacity() > attemptBytes) std::string().swap(loop->answers);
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

void onEvent(Loop* loop, Conn* c, uint32_t events) {
  if (c->dead) return;
  c->handoff.load(std::memory_order_acquire);
  // The peer's end may come with the same edge as its last bytes; a short read then does not
  // mean that nothing is left to read, and no later edge would bring the end.
  bool peerDone = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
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
  // room may have left more, which the socket is re-armed for (see rearm).
  bool drained = true;
  if (!readSome(loop, c, peerDone, drained)) return;
  std::string& out = tOut;
  out.clear();
  tEventLines.clear();
  AfterRequests next;
  {
    LogHold hold(tEventLines);
    try {
      next = serveBuffered(c, *loop->router, true, out);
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
  loop->log.append(tEventLines);
  loop->pending.push_back({c, next, drained, loop->answers.size(), out.size()});
  loop->answers.append(out);
}

void runLoop(Loop* loop) {
  tLoop = loop;
  watchThisThread(loop->stall);
  for (;;) {
    while (loop->next < loop->count) {
      epoll_event e = loop->events[loop->next++];
      onEvent(loop, static_cast<Conn*>(e.data.ptr), e.events);
      if (tLoop != loop) return;  // the loop went to another thread during an attempt
      if (loop->pending.size() >= batchAnswers || loop->log.size() >= batchLogBytes)
        flushBatch(loop);
    }
    flushBatch(loop);
    for (Conn* c : loop->closed) delete c;
    loop->closed.clear();
    int n = epoll_wait(loop->epoll, loop->events, maxEvents, -1);
    epollAcquired(loop);
    loop->count = std::max(n, 0);
    loop->next = 0;
  }
}

void* loopMain(void* arg) {
  runLoop(static_cast<Loop*>(arg));
  return nullptr;
}

void startLoopThread(Loop* loop) {
  pthread_t t;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, workerStack);  // handlers run here too
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int err = pthread_create(&t, &attr, loopMain, loop);
  pthread_attr_destroy(&attr);
  if (err) throw std::runtime_error("pthread_create: " + systemErrorText(err));
}

// Run by the stall watch once it has taken a loop's attempt: the attempt's connection leaves
// the loop's set (its thread finishes it), the loop gets a read buffer of its own again (the
// attempt's connection keeps the old one) and a new thread goes on with the loop's batch.
void takeOver(void* owner) {
  Loop* loop = static_cast<Loop*>(owner);
  epoll_ctl(loop->epoll, EPOLL_CTL_DEL, loop->current->fd, nullptr);
  char* spare = nullptr;
  while (!(spare = static_cast<char*>(malloc(readChunk)))) usleep(1000);
  loop->spare = spare;
  for (;;) {
    try {
      startLoopThread(loop);
      return;
    } catch (const std::exception&) {
      usleep(1000);  // a loop without a thread serves nobody: try until one starts
    }
  }
}

// One loop per core this process may run on.
size_t loopCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

std::vector<Loop*> startLoops(const Router& router) {
  std::vector<Loop*> loops;
  size_t n = loopCount();
  for (size_t i = 0; i < n; ++i) {
    Loop* loop = new Loop;
    loop->epoll = epoll_create1(EPOLL_CLOEXEC);
    if (loop->epoll < 0) throw std::runtime_error("epoll_create1: " + systemErrorText(errno));
    loop->router = &router;
    loop->spare = static_cast<char*>(malloc(readChunk));
    loop->stall.takeOver = takeOver;
    loop->stall.owner = loop;
    watchStalls(loop->stall);
    startLoopThread(loop);
    loops.push_back(loop);
  }
  // The watchdog and the lingering closer start with the loops, so that the threads a server
  // keeps are all there from its start.
  for (void* (*main)(void*) : {watchdogMain, lingererMain}) {
    pthread_t t;
    if (pthread_create(&t, nullptr, main, nullptr) == 0) pthread_detach(t);
  }
  return loops;
}

bool passingAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK ||
         err == ETIMEDOUT || err == ECONNRESET || err == ECONNABORTED;
}

}  // namespace

std::string peerText(const sockaddr_un& addr) {
  const char* p = addr.sun_path;
  size_t max = sizeof addr.sun_path;
  std::string text;
  size_t i = 0;
  if (p[0] == 0) {
    text = "@";
    i = 1;
  }
  while (i < max && p[i] != 0) text.push_back(p[i++]);
  return text;
}

// --- What handlers see ----------------------------------------------------------------------

std::string_view Header::get(std::string_view name) const {
  for (auto& f : fields)
    if (iequals(f.first, name)) return f.second;
  return {};
}

bool Header::has(std::string_view name) const {
  for (auto& f : fields)
    if (iequals(f.first, name)) return true;
  return false;
}

void Header::set(std::string name, std::string value) {
  del(name);
  fields.emplace_back(std::move(name), std::move(value));
}

void Header::del(std::string_view name) {
  fields.erase(
      std::remove_if(fields.begin(), fields.end(), [&](auto& f) { return iequals(f.first, name); }),
      fields.end());
}

std::string_view formValue(const Form& form, std::string_view key) {
  for (auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

Header& ResponseWriter::header() {
  return conn->ex->header;
}

void ResponseWriter::writeHeader(int status) {
  Exchange& ex = *conn->ex;
  if (ex.status || ex.headSent) return;
  if (status < 100 || status > 999)
    throw std::invalid_argument("invalid status code " + std::to_string(status));
  ex.status = status;
}

void ResponseWriter::write(std::string_view bytes) {
  Exchange& ex = *conn->ex;
  if (!ex.status) ex.status = 200;
  if (!bodyAllowed(ex.status) || bytes.empty()) return;
  if (ex.declaredLength >= 0 &&
      ex.written + bytes.size() > static_cast<uint64_t>(ex.declaredLength))
    throw std::runtime_error("http: wrote more than the declared Content-Length");
  ex.written += bytes.size();
  writeBuffered(ex, bytes);
  if (ex.attempt && ex.out->size() - ex.outMark > attemptBytes) throw HandOff{};
}

bool runsOnLoop(const Request& r) {
  return r.conn && r.conn->ex && r.conn->ex->attempt;
}

size_t readBody(Request& r, char* buffer, size_t size) {
  return readBodyBytes(*r.conn->ex, buffer, size);
}

Form parseForm(Request& r) {
  Form query;
  decodeForm(r.rawQuery, query);
  Form form;
  bool bodyMethod = r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (bodyMethod) {
    std::string_view type = r.header.get("Content-Type");
    type = trim(type.substr(0, type.find(';')));
    if (type.empty()) type = "application/octet-stream";
    if (iequals(type, "application/x-www-form-urlencoded")) {
      std::string body;
      bool ok = true;
      try {
        char chunk[16384];
        while (body.size() <= maxFormBody) {
          size_t want = std::min(sizeof chunk, maxFormBody + 1 - body.size());
          size_t n = readBody(r, chunk, want);
          if (!n) break;
          body.append(chunk, n);
        }
      } catch (const std::exception&) {
        ok = false;
      }
      if (ok && body.size() <= maxFormBody) decodeForm(body, form);  // else "http: POST too large"
    }
  }
  form.insert(form.end(), query.begin(), query.end());
  return form;
}

void Router::handle(std::string pattern, Handler handler, bool neverBlocks) {
  routes.push_back({std::move(pattern), std::move(handler), neverBlocks});
}

void serve(Listener& l, const Router& router) {
  static std::vector<Loop*> loops = startLoops(router);
  {
    std::lock_guard guard(workers().lock);
    workers().cores = loops.size();
  }
  for (Loop* loop : loops) loop->router = &router;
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
    watch(c, EPOLL_CTL_ADD, EPOLLIN);
  }
}

}  // namespace http
