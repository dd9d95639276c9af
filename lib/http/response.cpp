// Answer framing: the status line and header fields a handler's answer gets, and its body
// bytes buffered, framed by length or chunked, into the exchange's output.
#include "http/response.h"

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "http/body.h"
#include "http/conn.h"
#include "http/loop.h"
#include "http/token.h"
#include "http/wire.h"

namespace http {

namespace {

void flushOut(Exchange& ex) {
  if (ex.onLoop || ex.out->empty()) return;
  if (ex.heldLock.owns_lock()) ex.heldLock.unlock();  // never wait for a peer under it
  sendBlocking(*ex.conn, *ex.out);
  ex.out->clear();
}

// While a page runs on a loop under the stall watch, what its answer passes on goes into what
// the loop's thread holds, which the watch's thread may send as it takes the page off the loop:
// it is added under the watch's lock, and a page found gone from the loop meanwhile goes on as
// a worker's (its bytes are sent as they come). Nests with the lock that leaving takes.
struct HeldGuard {
  Exchange& ex;
  bool took = false;
  explicit HeldGuard(Exchange& e) : ex(e) {
    if (!ex.onLoop || !ex.attempt || ex.heldLock.owns_lock()) return;
    ex.heldLock = std::unique_lock(ex.conn->loop->stall.handover);
    took = true;
    if (ex.held->left.load(std::memory_order_acquire)) takeOffLoop(ex);  // unlocks
  }
  ~HeldGuard() {
    if (took && ex.heldLock.owns_lock()) ex.heldLock.unlock();
  }
};

// Whether the peer has hung up: its socket takes nothing more, so a write would fail now.
bool peerGone(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR));
}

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

// The length the handler's Content-Length field declares, or -1 when it declares none.
int64_t declaredLength(const Header& h) {
  std::string v(h.get("Content-Length"));
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  return !v.empty() && end && *end == 0 && n >= 0 ? n : -1;
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// Writes the status line and header fields into ex.out. `body` is the whole body when the
// handler has returned, else its first buffered bytes.
void sendHead(Exchange& ex, std::string_view body) {
  ex.answer.headSent = true;
  if (!ex.answer.status) ex.answer.status = 200;
  Header& h = ex.header;
  bool allowed = bodyAllowed(ex.answer.status);
  bool hasLength = h.has("Content-Length");
  bool hasEncoding = h.has("Transfer-Encoding");
  std::string length;
  if (ex.answer.handlerDone && !hasEncoding && allowed && !hasLength &&
      (!ex.answer.isHead || !body.empty()))
    length = std::to_string(body.size());
  if (hasLength) ex.answer.declaredLength = declaredLength(h);
  // A HEAD answer and a status without a body end with their header block.
  bool knownLength = hasLength || !length.empty() || ex.answer.isHead || !allowed;

  std::string_view connection;
  if (hasToken(h.get("Connection"), "close")) ex.answer.closeAfter = true;
  if (ex.answer.keepAlive10 && !ex.answer.closeAfter) {
    if (knownLength) {
      connection = "keep-alive";
    } else {
      ex.answer.closeAfter = true;
    }
  }
  if (settleBody(ex)) connection = "close";

  std::string_view contentType;
  if (!h.has("Content-Type") && !h.has("Content-Encoding") && !hasEncoding && allowed &&
      !body.empty())
    contentType = sniffContentType(body);

  if (ex.answer.isHead || !allowed) {
    ex.answer.discardBody = true;
  } else if (knownLength) {
  } else if (ex.answer.atLeast11) {
    ex.answer.chunking = true;
  } else {
    ex.answer.closeAfter = true;
  }

  bool dropConnection = false;
  if (ex.answer.closeAfter) {
    if (connection == "keep-alive") connection = {};
    if (!hasToken(h.get("Connection"), "close")) {
      dropConnection = h.has("Connection");
      if (ex.answer.atLeast11) connection = "close";
    }
  }

  std::string& o = *ex.out;
  o.append(ex.answer.atLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  o.append(std::to_string(ex.answer.status));
  o.push_back(' ');
  o.append(statusText(ex.answer.status));
  o.append("\r\n");
  std::vector<const std::pair<std::string, std::string>*> fields;
  fields.reserve(h.fields.size());
  for (auto& f : h.fields) {
    if (dropConnection && iequals(f.first, "Connection")) continue;
    if ((ex.answer.chunking || ex.answer.discardBody) && iequals(f.first, "Transfer-Encoding"))
      continue;
    if (ex.answer.chunking && iequals(f.first, "Content-Length")) continue;
    fields.push_back(&f);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  for (auto* f : fields) appendField(o, f->first, f->second);
  if (!h.has("Date")) o.append(dateLine());
  if (!length.empty()) appendOwnField(o, "Content-Length", length);
  if (!contentType.empty()) appendOwnField(o, "Content-Type", contentType);
  if (!connection.empty()) appendOwnField(o, "Connection", connection);
  if (ex.answer.chunking) o.append("Transfer-Encoding: chunked\r\n");
  o.append("\r\n");
}

// Passes body bytes below the response buffer: the head first, then framed bytes. Without
// `flush` they wait in ex.out for the caller's next send.
void sendFramed(Exchange& ex, std::string_view bytes, bool flush = true) {
  if (!ex.answer.headSent) sendHead(ex, bytes);
  if (ex.answer.discardBody || bytes.empty()) {
    if (flush) flushOut(ex);
    return;
  }
  std::string& o = *ex.out;
  if (ex.answer.chunking) {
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

}  // namespace

void finish(Exchange& ex) {
  HeldGuard held(ex);
  ex.answer.handlerDone = true;
  if (!ex.answer.headSent) {
    sendHead(ex, ex.buf);
    if (!ex.answer.discardBody) ex.out->append(ex.buf);
  } else if (!ex.buf.empty()) {
    sendFramed(ex, ex.buf, false);  // goes out with the last chunk, in one send
  }
  ex.buf.clear();
  if (ex.answer.chunking) ex.out->append("0\r\n\r\n");
  // A handler that declared a length and wrote less leaves the peer waiting for the rest.
  if (ex.answer.declaredLength >= 0 && !ex.answer.discardBody &&
      ex.answer.written != static_cast<uint64_t>(ex.answer.declaredLength))
    ex.answer.closeAfter = true;
  flushOut(ex);
}

Header& ResponseWriter::header() {
  return conn->ex->header;
}

void ResponseWriter::writeHeader(int status) {
  Exchange& ex = *conn->ex;
  if (ex.answer.status || ex.answer.headSent) return;
  if (status < 100 || status > 999)
    throw std::invalid_argument("invalid status code " + std::to_string(status));
  ex.answer.status = status;
}

void ResponseWriter::write(std::string_view bytes) {
  Exchange& ex = *conn->ex;
  if (!ex.answer.status) ex.answer.status = 200;
  if (!bodyAllowed(ex.answer.status) || bytes.empty()) return;
  // The fields are fixed from the first byte on: a declared length bounds every write, the
  // first one too.
  if (!ex.answer.written && !ex.answer.headSent)
    ex.answer.declaredLength = declaredLength(ex.header);
  if (ex.answer.declaredLength >= 0 &&
      ex.answer.written + bytes.size() > static_cast<uint64_t>(ex.answer.declaredLength))
    throw std::runtime_error("http: wrote more than the declared Content-Length");
  ex.answer.written += bytes.size();
  if (bytes.size() <= responseBufferSize - ex.buf.size()) {
    ex.buf.append(bytes);  // the common write: nothing passed on yet
    return;
  }
  bool due = false;
  {
    HeldGuard held(ex);
    bool first = !ex.answer.headSent;
    writeBuffered(ex, bytes);
    // On a loop the bytes wait for the end of the event, unless there are many of them, or
    // the peer is gone and a write, as on a worker, would fail now.
    due = ex.onLoop && (ex.out->size() > heldBytes || (first && peerGone(ex.conn->fd)));
  }
  if (due) sendHeld(ex);
}

}  // namespace http
