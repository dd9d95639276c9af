// The server loop. One epoll loop per usable core owns the non-blocking sockets; an idle
// connection holds no buffer. A loop parses heads and answers at once what cannot block (the
// server's own answers and routes marked neverBlocks whose body is already here); every other
// request goes to a worker thread from a pool that grows whenever all workers are busy, so a
// handler blocked for seconds holds up nobody else. A connection belongs to one thread at a
// time: the loop until it hands it over, the worker until it gives the socket back.
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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

#include "http/form.h"
#include "http/http.h"
#include "http/parser.h"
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

std::string lowerError(int err) {
  std::string s = strerror(err);
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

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

struct Loop {
  int epoll = -1;
  const Router* router = nullptr;
  char* spare = nullptr;  // read buffer lent to the connection being read
  std::string out;        // answers gathered while serving one event
  std::vector<Conn*> closed;  // connections closed during the current batch of events
};

namespace {

[[noreturn]] void throwErrno(const Conn& c, const char* op, int err) {
  throw std::runtime_error(std::string(op) + " unix " + c.listener->path + "->" + c.peer + ": " +
                           op + ": " + lowerError(err));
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

// Reads more bytes into the connection's buffer, waiting for them (worker only). False at the
// end of the stream.
bool fill(Conn& c) {
  if (c.eof) return false;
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
    if (!fill(c)) throw std::runtime_error("unexpected EOF");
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
        std::string_view line = chunkLine(c);
        std::string_view digits = line.substr(0, line.find(';'));
        while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
          digits.remove_suffix(1);
        if (digits.empty() || digits.size() > 15) throw std::runtime_error("malformed chunk");
        uint64_t n = 0;
        for (char d : digits) {
          int v = d >= '0' && d <= '9'   ? d - '0'
                  : d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : d >= 'A' && d <= 'F' ? d - 'A' + 10
                                         : -1;
          if (v < 0) throw std::runtime_error("malformed chunk");
          n = n * 16 + static_cast<uint64_t>(v);
        }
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
    if (c.in.unread().empty() && !fill(c)) {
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
void lowerWrite(Exchange& ex, std::string_view bytes, bool flush = true) {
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

void bufferedWrite(Exchange& ex, std::string_view bytes) {
  while (bytes.size() > responseBufferSize - ex.buf.size()) {
    if (ex.buf.empty()) {
      lowerWrite(ex, bytes);
      return;
    }
    size_t n = responseBufferSize - ex.buf.size();
    ex.buf.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    lowerWrite(ex, ex.buf);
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
    lowerWrite(ex, ex.buf, false);  // goes out with the last chunk, in one send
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
  void (*own)(ResponseWriter&, Request&) = nullptr;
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
struct Pool {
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
  bool watchdog = false;
};

Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

void serveOnWorker(Conn* c);

void* workerMain(void*) {
  Pool& p = pool();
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
    std::lock_guard guard(pool().lock);
    --pool().runners;
    --pool().starting;
  }
}

// Sets one more worker going: a sleeping one if there is one, else a new thread (counted now,
// started by the caller after unlocking). Under the pool's lock.
bool grantRunner(Pool& p) {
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
  Pool& p = pool();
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
  Pool& p = pool();
  bool spawn = false, startWatchdog = false;
  {
    std::lock_guard guard(p.lock);
    p.queue.push_back(c);
    if (p.runners < p.cores) {
      if (p.runners == 0) p.watching.notify_one();
      spawn = grantRunner(p);
    }
    if (!p.watchdog) startWatchdog = p.watchdog = true;
  }
  if (spawn) startWorker();
  if (startWatchdog) {
    pthread_t t;
    if (pthread_create(&t, nullptr, watchdogMain, nullptr) == 0) pthread_detach(t);
  }
}

// --- Closing ------------------------------------------------------------------------------

// Closes sockets 500 ms after their sending side was shut, so that the peer reads the answer
// before the close can reset it.
struct Lingerer {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> queue;
  bool started = false;
};

Lingerer& lingerer() {
  static Lingerer* l = new Lingerer;
  return *l;
}

void lingerClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  Lingerer& l = lingerer();
  std::lock_guard guard(l.lock);
  l.queue.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(500), fd);
  if (!l.started) {
    l.started = true;
    std::thread([&l] {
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
    }).detach();
  }
  l.wake.notify_one();
}

thread_local Loop* tLoop = nullptr;  // the loop this thread runs, if it is a loop's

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

enum class Next { readMore, toWorker, close, linger };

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

// Runs one exchange; false when the handler failed (the connection must close at once).
bool runExchange(Exchange& ex, const Target& rt) {
  ResponseWriter w;
  w.conn = ex.conn;
  ex.conn->ex = &ex;
  armThrowTrace();
  try {
    if (rt.own) {
      rt.own(w, *ex.req);
    } else {
      (*rt.handler)(w, *ex.req);
    }
    disarmThrowTrace();
  } catch (const std::exception& e) {
    disarmThrowTrace();
    logPanic(ex.conn->peer, e.what(), dynamic_cast<const void*>(&e));
    ex.conn->ex = nullptr;
    return false;
  } catch (...) {
    disarmThrowTrace();
    logPanic(ex.conn->peer, "unknown failure", nullptr);
    ex.conn->ex = nullptr;
    return false;
  }
  bool finished = true;
  try {
    finish(ex);
  } catch (...) {
    finished = false;  // the peer is gone
  }
  ex.conn->ex = nullptr;
  return finished;
}

// Serves the requests buffered on `c` in order. On a loop it stops at the first request that
// must not run there; on a worker it runs them all.
Next drive(Conn* c, const Router& router, bool onLoop, std::string& out) {
  for (;;) {
    std::string_view bytes = c->in.unread();
    if (bytes.empty() && c->eof) return Next::close;
    if (bytes.empty()) return Next::readMore;
    ParseResult pr = parseRequestHead(bytes, tHead, c->scan);
    if (pr.status == ParseStatus::needMore) return c->eof ? Next::close : Next::readMore;
    if (pr.status == ParseStatus::refused) {
      out.append(refusalAnswer(pr.refusal));
      return pr.refusal == Refusal::tooLarge ? Next::linger : Next::close;
    }
    const RequestHead& h = tHead;
    Exchange& ex = tExchange;
    Request& r = tRequest;
    fillRequest(r, h, c);
    resetExchange(ex, c, &r, h, onLoop, &out);
    Target rt = h.expectUnknown ? Target{nullptr, expectationFailedHandler} : route(router, r, ex);
    if (onLoop) {
      bool bodyHere = h.body == BodyKind::none ||
                      (h.body == BodyKind::length && bytes.size() - h.size >= h.contentLength);
      if (!rt.neverBlocks || !bodyHere) return Next::toWorker;  // parsed again there
    }
    c->in.consume(h.size);
    c->scan = HeadScan{};
    if (!runExchange(ex, rt)) return Next::close;
    if (ex.closeAfter) return ex.bodyDone ? Next::close : Next::linger;
    if (!ex.bodyDone) {
      // The answer was framed before the body was drained (a handler that never wrote);
      // drop what is left, which the drain limit keeps small.
      try {
        if (!discard(ex, drainLimit)) return Next::linger;
      } catch (...) {
        return Next::close;
      }
    }
  }
}

void serveOnWorker(Conn* c) {
  std::string out;
  Next next = Next::close;
  try {
    if (!c->out.empty()) {
      sendBlocking(*c, c->out);
      std::string().swap(c->out);
    }
    if (c->closing != Closing::none) {
      closeConn(c, c->closing);
      return;
    }
    next = drive(c, *c->loop->router, false, out);
    if (!out.empty()) sendBlocking(*c, out);
  } catch (...) {
    next = Next::close;  // the peer is gone
  }
  switch (next) {
    case Next::readMore:
      if (c->in.unread().empty()) c->in.release();
      c->watchingOut = false;
      watch(c, EPOLL_CTL_ADD, EPOLLIN);
      return;
    case Next::linger:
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

void onEvent(Loop* loop, Conn* c, uint32_t events) {
  if (c->dead) return;
  c->handoff.load(std::memory_order_acquire);
  // The peer's end may come with the same edge as its last bytes; a short read then does not
  // mean that nothing is left to read, and no later edge would bring the end.
  bool peerDone = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  bool gone = false;
  if (!c->out.empty()) {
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
  for (;;) {
    // Edge-triggered: a read that comes back short has drained the socket; one that filled the
    // room may have left more, which the socket is re-armed for (see readMore below).
    bool drained = true;
    if (!c->eof) {
      if (c->in.cap == 0) {
        c->in.data = loop->spare;
        c->in.cap = readChunk;
        c->in.borrowed = true;
      } else {
        c->in.reserveTail(readChunk / 4);
      }
      size_t room = c->in.cap - c->in.size;
      ssize_t n = ::recv(c->fd, c->in.data + c->in.size, room, 0);
      if (n > 0) {
        c->in.size += static_cast<uint32_t>(n);
        drained = static_cast<size_t>(n) < room && !peerDone;
      } else if (n == 0) {
        c->eof = true;
      } else if (errno == EINTR) {
        drained = false;
      } else if (errno != EAGAIN) {
        closeConn(c, Closing::now);
        return;
      }
    }
    std::string& out = loop->out;
    out.clear();
    Next next;
    try {
      next = drive(c, *loop->router, true, out);
    } catch (...) {
      next = Next::close;  // out of memory: this connection cannot go on, the loop can
    }
    if (next == Next::toWorker) {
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
    size_t sent = out.empty() ? 0 : sendSome(c->fd, out, &gone);
    if (gone && next != Next::toWorker) {
      closeConn(c, Closing::now);
      return;
    }
    if (sent < out.size()) c->out.assign(out, sent, std::string::npos);
    switch (next) {
      case Next::toWorker:
        epoll_ctl(loop->epoll, EPOLL_CTL_DEL, c->fd, nullptr);
        submit(c);
        return;
      case Next::readMore:
        if (!c->out.empty() && !c->watchingOut) {
          c->watchingOut = true;
          watch(c, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
        } else if (c->out.empty() && c->watchingOut) {
          c->watchingOut = false;
          watch(c, EPOLL_CTL_MOD, EPOLLIN);
        }
        if (drained || !c->out.empty()) return;
        // More is waiting, yet the loop's other sockets get their turn first: re-arming puts
        // this one at the back of the ready list, so a peer that never pauses starves no one.
        watch(c, EPOLL_CTL_MOD, c->watchingOut ? EPOLLIN | EPOLLOUT : EPOLLIN);
        return;
      case Next::close:
      case Next::linger: {
        Closing how = next == Next::linger ? Closing::linger : Closing::now;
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
    }
  }
}

void* loopMain(void* arg) {
  Loop* loop = static_cast<Loop*>(arg);
  tLoop = loop;
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(loop->epoll, events, 256, -1);
    epollAcquired(loop);
    for (int i = 0; i < n; ++i)
      onEvent(loop, static_cast<Conn*>(events[i].data.ptr), events[i].events);
    for (Conn* c : loop->closed) delete c;
    loop->closed.clear();
  }
  return nullptr;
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
    if (loop->epoll < 0) throw std::runtime_error("epoll_create1: " + lowerError(errno));
    loop->router = &router;
    loop->spare = static_cast<char*>(malloc(readChunk));
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, workerStack);  // a neverBlocks handler runs here too
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    int err = pthread_create(&t, &attr, loopMain, loop);
    pthread_attr_destroy(&attr);
    if (err) throw std::runtime_error("pthread_create: " + lowerError(err));
    loops.push_back(loop);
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
  bufferedWrite(ex, bytes);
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
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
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
  // Connections are limited by nothing but descriptors: take all the system grants.
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  // Heads of up to 1 MiB and form bodies of up to 10 MiB are held whole. With its default
  // sliding threshold the allocator serves such blocks from per-thread heaps after the first is
  // freed, and keeps them: a few large bodies left hundreds of MiB resident. A fixed threshold
  // gives every block from 1 MiB up its own mapping, returned when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  static std::vector<Loop*> loops = startLoops(router);
  {
    std::lock_guard guard(pool().lock);
    pool().cores = loops.size();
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
      logPrint("http: Accept error: accept unix " + l.path + ": accept4: " + lowerError(err) +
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
