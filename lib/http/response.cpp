// Answer framing: the status line and header fields a handler's answer gets, and its body
// bytes buffered, framed by length or chunked, into the exchange's output; with the pure
// pieces of a head (reason phrases, dates, the sniffed media type).
#include "http/response.h"

#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "http/body.h"
#include "http/exchange.h"
#include "http/loop.h"
#include "http/token.h"

namespace http {

using namespace std::literals;

// The pure pieces of a head: reason phrases, dates and the sniffed media type.

std::string_view statusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

std::string httpDate(time_t t) {
  struct tm g;
  gmtime_r(&t, &g);
  char text[40];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);  // C locale names
  return text;
}

std::string_view dateLine() {
  return dateLine(time(nullptr));
}

std::string_view dateLine(time_t now) {
  thread_local time_t second = -1;
  thread_local char line[64];
  thread_local size_t size = 0;
  if (now != second) {
    std::string d = "Date: " + httpDate(now) + "\r\n";
    memcpy(line, d.data(), d.size());
    size = d.size();
    second = now;
  }
  return {line, size};
}

namespace {

bool isWs(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

// A byte that no text holds (WHATWG "binary data byte").
bool isBinary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// An HTML tag opening: case-insensitive name followed by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 'a' && c <= 'z') c -= 32;
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char after = data[tag.size()];
  return after == ' ' || after == '>';
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

}  // namespace

std::string_view sniffContentType(std::string_view body) {
  std::string_view data = body.substr(0, 512);
  size_t start = 0;
  while (start < data.size() && isWs(static_cast<unsigned char>(data[start]))) ++start;
  std::string_view rest = data.substr(start);

  static const std::string_view htmlTags[] = {"<!DOCTYPE HTML",
                                              "<HTML",
                                              "<HEAD",
                                              "<SCRIPT",
                                              "<IFRAME",
                                              "<H1",
                                              "<DIV",
                                              "<FONT",
                                              "<TABLE",
                                              "<A",
                                              "<STYLE",
                                              "<TITLE",
                                              "<B",
                                              "<BODY",
                                              "<BR",
                                              "<P",
                                              "<!--"};
  if (!rest.empty() && rest[0] == '<') {  // every markup signature starts so
    for (auto tag : htmlTags)
      if (htmlTag(rest, tag)) return "text/html; charset=utf-8";
    if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  }

  static const Signature exact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
      {"\xFE\xFF"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF"sv, "text/plain; charset=utf-8"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
      {"\x89PNG\r\n\x1A\n"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"},
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"OggS\x00"sv, "application/ogg"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07"sv, "application/x-rar-compressed"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x00"
       "asm"sv,
       "application/wasm"},
  };
  // The first byte rules out nearly every signature before any comparison, and a text's first
  // byte (a letter, as a rule) starts none of them.
  static constexpr std::string_view firsts =
      "%\xFE\xFF\xEF"
      "G\x89"
      "B\x00O\x1FPRw"sv;
  if (!data.empty() && firsts.find(data[0]) != std::string_view::npos) {
    for (auto& s : exact)
      if (data[0] == s.prefix[0] && data.substr(0, s.prefix.size()) == s.prefix) return s.type;
    if (data.size() >= 12 && data.substr(0, 4) == "RIFF" && data.substr(8, 4) == "WEBP")
      return "image/webp";
  }

  for (unsigned char c : data)
    if (isBinary(c)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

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
    if (ex.held->left.load(std::memory_order_acquire)) {
      takeOffLoop(ex);  // taken already: no lock needed, and none taken below the loops
      return;
    }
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
  bool breaks = false;
  for (char c : value) breaks = breaks || c == '\r' || c == '\n';
  if (breaks || name.find_first_of("\r\n") != std::string_view::npos) {
    for (size_t i = at; i < o.size(); ++i)
      if (o[i] == '\r' || o[i] == '\n') o[i] = ' ';
  }
  o.append("\r\n");
}

// The fields the server adds to a head, each a few dozen bytes of its own making (a date, a
// length, a media type, a connection token): nothing in them to neutralise.
struct OwnFields {
  char text[320];
  size_t size = 0;
  void add(std::string_view s) {
    memcpy(text + size, s.data(), s.size());
    size += s.size();
  }
  void field(std::string_view name, std::string_view value) {
    add(name);
    add(value);
    add("\r\n");
  }
};

// The head of the thread's last answer that had no field of the handler's, status 200 and a
// short body (see sendHead): /health's, as a rule, the same within a second.
struct PlainHead {
  time_t second = -1;
  bool atLeast11 = true;
  std::string_view connection;  // the value of the server's Connection field, or ""
  size_t bodySize = 0;
  char body[64];
  size_t size = 0;
  char text[320];
};
thread_local PlainHead plainHead;

// The length the handler's Content-Length field declares, or -1 when it declares none.
int64_t declaredLength(const Header& h) {
  std::string_view field = h.get("Content-Length");
  if (field.empty()) return -1;  // most answers: none
  std::string v(field);
  char* end = nullptr;
  long long n = strtoll(v.c_str(), &end, 10);
  return !v.empty() && end && *end == 0 && n >= 0 ? n : -1;
}

// The handler's fields that go out, ordered by name (equal names in the order set). A handful
// as a rule: their order is kept on the stack.
void appendHandlerFields(std::string& o, const Header& h, const AnswerState& a,
                         bool dropConnection) {
  using FieldRef = const std::pair<std::string, std::string>*;
  FieldRef few[16];
  std::vector<FieldRef> many;
  FieldRef* fields = few;
  if (h.fields.size() > std::size(few)) {
    many.resize(h.fields.size());
    fields = many.data();
  }
  size_t n = 0;
  for (auto& f : h.fields) {
    if (dropConnection && iequals(f.first, "Connection")) continue;
    if ((a.chunking || a.discardBody) && iequals(f.first, "Transfer-Encoding")) continue;
    if (a.chunking && iequals(f.first, "Content-Length")) continue;
    fields[n++] = &f;
  }
  if (n <= std::size(few)) {
    // Insertion, which keeps equal names in order and, unlike stable_sort, takes no buffer.
    for (size_t i = 1; i < n; ++i) {
      FieldRef f = fields[i];
      size_t j = i;
      for (; j > 0 && f->first < fields[j - 1]->first; --j) fields[j] = fields[j - 1];
      fields[j] = f;
    }
  } else {
    std::stable_sort(fields, fields + n,
                     [](FieldRef x, FieldRef y) { return x->first < y->first; });
  }
  for (size_t i = 0; i < n; ++i) appendField(o, fields[i]->first, fields[i]->second);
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
  // What the handler set, in one pass (the first Connection field counts, as in Header::get).
  bool hasLength = false, hasEncoding = false, hasType = false, hasContentEncoding = false;
  bool hasDate = false, hasConnection = false;
  std::string_view connectionField;
  for (auto& f : h.fields) {
    const std::string& n = f.first;
    if (iequals(n, "Content-Length")) {
      hasLength = true;
    } else if (iequals(n, "Transfer-Encoding")) {
      hasEncoding = true;
    } else if (iequals(n, "Content-Type")) {
      hasType = true;
    } else if (iequals(n, "Content-Encoding")) {
      hasContentEncoding = true;
    } else if (iequals(n, "Date")) {
      hasDate = true;
    } else if (iequals(n, "Connection") && !hasConnection) {
      hasConnection = true;
      connectionField = f.second;
    }
  }
  bool allowed = bodyAllowed(ex.answer.status);
  char lengthText[24];
  std::string_view length;
  if (ex.answer.handlerDone && !hasEncoding && allowed && !hasLength &&
      (!ex.answer.isHead || !body.empty())) {
    char* end = std::to_chars(lengthText, lengthText + sizeof lengthText, body.size()).ptr;
    length = std::string_view(lengthText, static_cast<size_t>(end - lengthText));
  }
  if (hasLength) ex.answer.declaredLength = declaredLength(h);
  // A HEAD answer and a status without a body end with their header block.
  bool knownLength = hasLength || !length.empty() || ex.answer.isHead || !allowed;

  bool handlerCloses = hasConnection && hasToken(connectionField, "close");
  std::string_view connection;
  if (handlerCloses) ex.answer.closeAfter = true;
  if (ex.answer.keepAlive10 && !ex.answer.closeAfter) {
    if (knownLength) {
      connection = "keep-alive";
    } else {
      ex.answer.closeAfter = true;
    }
  }
  if (settleBody(ex)) connection = "close";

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
    if (!handlerCloses) {
      dropConnection = hasConnection;
      if (ex.answer.atLeast11) connection = "close";
    }
  }

  std::string& o = *ex.out;
  // With no field of the handler's, a 200 with a short body has a head that depends only on the
  // version, the Connection field, the body and the second: the thread's last one is kept.
  time_t now = time(nullptr);
  PlainHead& kept = plainHead;
  bool plain = h.fields.empty() && ex.answer.status == 200 && !length.empty() &&
               body.size() <= sizeof kept.body;
  if (plain && kept.second == now && kept.atLeast11 == ex.answer.atLeast11 &&
      kept.connection == connection && kept.bodySize == body.size() &&
      memcmp(kept.body, body.data(), body.size()) == 0) {
    o.append(kept.text, kept.size);
    return;
  }
  std::string_view contentType;
  if (!hasType && !hasContentEncoding && !hasEncoding && allowed && !body.empty())
    contentType = sniffContentType(body);
  size_t headStart = o.size();
  if (ex.answer.status == 200) {
    o.append(ex.answer.atLeast11 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.0 200 OK\r\n");
  } else {
    o.append(ex.answer.atLeast11 ? "HTTP/1.1 " : "HTTP/1.0 ");
    char code[16];
    char* end = std::to_chars(code, code + sizeof code, ex.answer.status).ptr;
    o.append(code, static_cast<size_t>(end - code));
    o.push_back(' ');
    o.append(statusText(ex.answer.status));
    o.append("\r\n");
  }
  if (!h.fields.empty()) appendHandlerFields(o, h, ex.answer, dropConnection);
  // The server's own fields, gathered first: one append for all of them.
  OwnFields own;
  if (!hasDate) own.add(dateLine(now));
  if (!length.empty()) own.field("Content-Length: ", length);
  if (!contentType.empty()) own.field("Content-Type: ", contentType);
  if (!connection.empty()) own.field("Connection: ", connection);
  if (ex.answer.chunking) own.add("Transfer-Encoding: chunked\r\n");
  own.add("\r\n");
  o.append(own.text, own.size);
  if (plain && o.size() - headStart <= sizeof kept.text) {
    kept.size = o.size() - headStart;
    memcpy(kept.text, o.data() + headStart, kept.size);
    kept.second = now;
    kept.atLeast11 = ex.answer.atLeast11;
    kept.connection = connection;
    kept.bodySize = body.size();
    memcpy(kept.body, body.data(), body.size());
  }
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
    char* end = std::to_chars(size, size + sizeof size - 2, bytes.size(), 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    o.append(size, static_cast<size_t>(end - size));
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

// A write that overflows the response buffer: framed bytes pass on. Apart from the common
// write, whose frame it would otherwise weigh down with the guard's.
[[gnu::noinline]] void writeOverflowing(Exchange& ex, std::string_view bytes) {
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
  return exchange->header;
}

void ResponseWriter::writeHeader(int status) {
  Exchange& ex = *exchange;
  if (ex.answer.status || ex.answer.headSent) return;
  if (status < 100 || status > 999)
    throw std::invalid_argument("invalid status code " + std::to_string(status));
  ex.answer.status = status;
}

void ResponseWriter::write(std::string_view bytes) {
  Exchange& ex = *exchange;
  // The common write: one after the first, with no length declared, that fits the buffer. The
  // first write fixed the status (one that allows a body) and the declared length.
  if (ex.answer.written && ex.answer.declaredLength < 0 &&
      bytes.size() <= responseBufferSize - ex.buf.size()) {
    ex.answer.written += bytes.size();
    ex.buf.append(bytes);
    return;
  }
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
  writeOverflowing(ex, bytes);
}

}  // namespace http
