#include "http/parser.h"

#include <cstring>

#include "http/token.h"
#include "text/text.h"

namespace http {

namespace {

constexpr size_t npos = std::string_view::npos;

// For a step of the head's one pass that is called from two places, one of them hot.
#define PB_INLINE __attribute__((always_inline))

// RFC 9110 tchar.
constexpr bool isTchar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

constexpr bool isCtl(unsigned char c) {
  return c < 0x20 || c == 0x7F;
}

// Bytes of a host, a port, user information or an IP literal (RFC 3986 authority).
constexpr bool isAuthorityByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '[':
    case ']':
    case '%':
      return true;
    default:
      return false;
  }
}

// The byte classes by table, since every byte of a head's method, target, names and Host goes
// through one of them.
struct ByteClasses {
  bool tchar[256] = {};
  bool authority[256] = {};
  bool fieldValue[256] = {};   // no control byte but the tab
  bool targetPlain[256] = {};  // a target byte that is no control, "?", "%" or space
};

constexpr ByteClasses makeByteClasses() {
  ByteClasses t;
  for (int c = 0; c < 256; ++c) {
    auto b = static_cast<unsigned char>(c);
    t.tchar[c] = isTchar(b);
    t.authority[c] = isAuthorityByte(b);
    t.fieldValue[c] = !isCtl(b) || b == '\t';
    t.targetPlain[c] = !isCtl(b) && b != '?' && b != '%' && b != ' ';
  }
  return t;
}

constexpr ByteClasses byteClasses = makeByteClasses();

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!byteClasses.tchar[c]) return false;
  return true;
}

bool escapesWellFormed(std::string_view s) {
  return text::badEscapeAt(s) == npos;
}

bool validAuthority(std::string_view a) {
  for (unsigned char c : a)
    if (!byteClasses.authority[c]) return false;
  return escapesWellFormed(a);
}

// Splits the target into path and query; false when it is no valid request target.
// `q`: where the query starts in the target (npos: no query); `escapes`: whether a "%" comes
// before it. The target holds no control byte (the request line's scan saw to it).
bool parseTarget(std::string_view method, std::string_view target, size_t q, bool escapes,
                 RequestHead& h) {
  if (target.empty()) return false;
  if (target.size() == 1 && target[0] == '*') {
    h.rawPath = target;
    h.rawQuery = {};
    return true;
  }
  std::string_view rest = target;
  h.rawQuery = q == npos ? std::string_view() : rest.substr(q + 1);
  rest = rest.substr(0, q);
  if (!rest.empty() && rest.front() == '/') {  // the origin form: most requests
    if (escapes && !escapesWellFormed(rest)) return false;
    h.rawPath = rest;
    return true;
  }
  {
    // An authority (CONNECT host:port) or an absolute URI.
    if (method == "CONNECT") {
      size_t slash = rest.find('/');
      if (!validAuthority(rest.substr(0, slash))) return false;
      rest = slash == npos ? std::string_view() : rest.substr(slash);
    } else {
      size_t colon = rest.find(':');
      if (colon == npos || colon == 0) return false;
      unsigned char first = static_cast<unsigned char>(rest[0]);
      if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
      for (size_t i = 1; i < colon; ++i) {
        unsigned char c = static_cast<unsigned char>(rest[i]);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '-' || c == '.'))
          return false;
      }
      rest.remove_prefix(colon + 1);
      if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t slash = rest.find('/');
        if (!validAuthority(rest.substr(0, slash))) return false;
        rest = slash == npos ? std::string_view() : rest.substr(slash);
      } else if (rest.empty() || rest.front() != '/') {
        rest = {};  // opaque form: no path to route by
      }
    }
  }
  if (!escapesWellFormed(rest)) return false;
  h.rawPath = rest;
  return true;
}

// "HTTP/d.d" exactly.
bool parseVersion(std::string_view v, RequestHead& h) {
  if (v.size() != 8 || v[0] != 'H' || v[1] != 'T' || v[2] != 'T' || v[3] != 'P' || v[4] != '/' ||
      v[6] != '.')
    return false;
  if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return false;
  h.major = v[5] - '0';
  h.minor = v[7] - '0';
  h.atLeast11 = h.major > 1 || (h.major == 1 && h.minor >= 1);
  return true;
}

bool parseRequestLine(std::string_view line, RequestHead& h) {
  // The method is a token up to the first space (any other byte before it refuses the line),
  // the target what follows up to the next space: no control byte in it, where its query
  // starts and whether its path holds an escape seen on the way. The line is followed in the
  // buffer by its line break, a control byte, which stops either scan.
  const char* l = line.data();
  size_t sp1 = 0;
  while (byteClasses.tchar[static_cast<unsigned char>(l[sp1])]) ++sp1;
  if (sp1 == 0 || sp1 == line.size() || line[sp1] != ' ') return false;
  size_t sp2 = sp1 + 1, q = npos;
  bool escapes = false;
  for (;;) {
    while (byteClasses.targetPlain[static_cast<unsigned char>(l[sp2])]) ++sp2;
    unsigned char c = static_cast<unsigned char>(l[sp2]);
    if (c == ' ') break;
    if (isCtl(c)) return false;  // in the target, or the line's end with no second space
    if (c == '?' && q == npos) q = sp2 - sp1 - 1;
    if (c == '%' && q == npos) escapes = true;
    ++sp2;
  }
  h.method = line.substr(0, sp1);
  h.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (!parseVersion(line.substr(sp2 + 1), h)) return false;
  return parseTarget(h.method, h.target, q, escapes, h);
}

bool validHostValue(std::string_view v) {
  bool valid = true;  // without a branch a byte: a Host is short
  for (unsigned char c : v) valid &= byteClasses.authority[c];
  return valid;
}

bool validFieldValue(std::string_view v) {
  for (unsigned char c : v)
    if (!byteClasses.fieldValue[c]) return false;
  return true;
}

bool parseDecimal(std::string_view s, uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;  // 18 digits cannot overflow a signed length
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  out = n;
  return true;
}

ParseResult refuse(Refusal r) {
  return {ParseStatus::refused, r};
}

// Offset just past the empty line that ends the head, or npos. Updates scan.from so that the
// next call resumes where this one could not decide.
size_t findHeadEnd(std::string_view buf, HeadScan& scan) {
  size_t p = scan.from;
  for (;;) {
    const void* hit = p < buf.size() ? memchr(buf.data() + p, '\n', buf.size() - p) : nullptr;
    if (!hit) {
      scan.from = buf.size();
      return npos;
    }
    p = static_cast<size_t>(static_cast<const char*>(hit) - buf.data());
    if (p + 1 >= buf.size()) break;
    if (buf[p + 1] == '\n') return p + 2;
    if (buf[p + 1] == '\r') {
      if (p + 2 >= buf.size()) break;
      if (buf[p + 2] == '\n') return p + 3;
    }
    ++p;
  }
  scan.from = p;  // this line end may still turn out to close the head
  return npos;
}

std::string_view stripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

ParseResult parseRequestHead(std::string_view buf, RequestHead& h, HeadScan& scan) {
  // Blank lines before the request line are ignored (RFC 9112 section 2.2).
  size_t start = scan.start;
  while (start < buf.size()) {
    if (buf[start] == '\n') {
      ++start;
    } else if (buf[start] == '\r' && start + 1 < buf.size() && buf[start + 1] == '\n') {
      start += 2;
    } else {
      break;
    }
  }
  scan.start = start;
  if (scan.from < start) scan.from = start;

  if (!scan.lineEnd) {
    size_t from = scan.from;  // no line end lies before it, or lineEnd would be known
    const void* nl =
        from < buf.size() ? memchr(buf.data() + from, '\n', buf.size() - from) : nullptr;
    if (nl) scan.lineEnd = static_cast<size_t>(static_cast<const char*>(nl) - buf.data());
  }
  // No line break lies before the request line's own: the head's end is looked for from there.
  if (scan.lineEnd && scan.from < scan.lineEnd) scan.from = scan.lineEnd;
  bool lineParsedHere = false;  // h then points into this very buffer
  if (scan.lineEnd && !scan.lineChecked) {
    if (scan.lineEnd > maxHeadBytes) return refuse(Refusal::tooLarge);
    if (!parseRequestLine(stripCr(buf.substr(start, scan.lineEnd - start)), h))
      return refuse(Refusal::badRequest);
    scan.lineChecked = lineParsedHere = true;
  }

  size_t end = findHeadEnd(buf, scan);
  if (end == npos) {
    if (buf.size() >= maxHeadBytes) return refuse(Refusal::tooLarge);
    return {ParseStatus::needMore, Refusal::badRequest};
  }
  if (end > maxHeadBytes) return refuse(Refusal::tooLarge);

  // A line checked by an earlier call is parsed again: the buffer may have moved since.
  if (!lineParsedHere && !parseRequestLine(stripCr(buf.substr(start, scan.lineEnd - start)), h))
    return refuse(Refusal::badRequest);
  h.size = end;
  h.fields.clear();
  h.body = BodyKind::none;
  h.contentLength = 0;
  h.bodyDeclared = h.close = h.keepAlive10 = h.expectContinue = h.expectUnknown = false;

  // Framing: Transfer-Encoding, then Content-Length; gathered as the fields are split.
  int encodings = 0;
  std::string_view encoding;
  int lengths = 0;
  std::string_view length;
  bool lengthsDiffer = false;
  int hosts = 0;
  std::string_view host;
  bool wantsClose = false, wantsKeepAlive = false;
  std::string_view expect;
  bool sawExpect = false;
  auto framing = [&](std::string_view name, std::string_view value) PB_INLINE {
    switch (name.size()) {  // the names differ in length
      case 4:
        if (iequals(name, "Host") && !hosts++) host = value;
        break;
      case 6:
        if (iequals(name, "Expect") && !sawExpect) {
          sawExpect = true;
          expect = value;
        }
        break;
      case 10:
        if (iequals(name, "Connection")) {
          wantsClose = wantsClose || hasToken(value, "close");
          wantsKeepAlive = wantsKeepAlive || hasToken(value, "keep-alive");
        }
        break;
      case 14:
        if (iequals(name, "Content-Length")) {
          if (!lengths++) {
            length = value;
          } else if (value != length) {
            lengthsDiffer = true;
          }
        }
        break;
      case 17:
        if (iequals(name, "Transfer-Encoding") && !encodings++) encoding = value;
        break;
    }
  };

  // Field lines, up to the empty line, each split and checked in one pass as a rule. The first
  // field whose name is no token or whose value holds a control byte (its name looked at
  // first) is refused below, after the framing.
  bool fieldBad = false;
  Refusal badField = Refusal::badRequest;
  const char* b = buf.data();
  auto at = [b](size_t i) { return static_cast<unsigned char>(b[i]); };
  size_t pos = scan.lineEnd + 1;
  for (;;) {
    // Every scan below stops at the latest at the line break that ends the head: no name or
    // value byte is one.
    if (b[pos] == '\n' || (b[pos] == '\r' && b[pos + 1] == '\n')) break;  // the empty line
    size_t i = pos;
    while (byteClasses.tchar[at(i)]) ++i;
    if (i > pos && b[i] == ':') {
      size_t v = i + 1;
      while (b[v] == ' ' || b[v] == '\t') ++v;
      size_t e = v;
      while (byteClasses.fieldValue[at(e)]) ++e;
      size_t nl = b[e] == '\n' ? e : b[e] == '\r' && b[e + 1] == '\n' ? e + 1 : npos;
      if (nl != npos) {  // a well-formed field: the common line
        while (e > v && (b[e - 1] == ' ' || b[e - 1] == '\t')) --e;
        std::string_view name(b + pos, i - pos), value(b + v, e - v);
        h.fields.push_back({name, value});
        framing(name, value);
        pos = nl + 1;
        continue;
      }
    }
    size_t nl = buf.find('\n', pos);
    std::string_view line = stripCr(buf.substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') return refuse(Refusal::badRequest);
    size_t colon = line.find(':');
    if (colon == npos) return refuse(Refusal::badRequest);
    std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
    h.fields.push_back({name, value});
    framing(name, value);
    if (!fieldBad && !isToken(name)) {
      fieldBad = true;
      badField = Refusal::invalidHeaderName;
    } else if (!fieldBad && !validFieldValue(value)) {
      fieldBad = true;
      badField = Refusal::invalidHeaderValue;
    }
  }

  bool preface =
      h.method == "PRI" && h.target == "*" && h.major == 2 && h.minor == 0 && h.fields.empty();

  bool chunked = false;
  if (h.atLeast11 && encodings) {
    if (encodings > 1 || !iequals(encoding, "chunked")) return refuse(Refusal::transferEncoding);
    chunked = true;
  }
  if (lengthsDiffer) return refuse(Refusal::badRequest);
  if (chunked) {
    h.body = BodyKind::chunked;
    h.bodyDeclared = true;
  } else if (lengths) {
    // An empty value is malformed too: a front that let it through might frame the bytes after
    // the head as a body where this server would read a next request.
    if (!parseDecimal(length, h.contentLength)) return refuse(Refusal::badRequest);
    h.body = h.contentLength ? BodyKind::length : BodyKind::none;
    h.bodyDeclared = h.contentLength != 0;
  }

  if (h.major != 1 && !preface) return refuse(Refusal::version);
  if (h.atLeast11 && !hosts && h.method != "CONNECT" && !preface)
    return refuse(Refusal::missingHost);
  if (hosts > 1) return refuse(Refusal::badRequest);
  if (hosts && !validHostValue(host)) return refuse(Refusal::malformedHost);
  if (fieldBad) return refuse(badField);

  if (h.major < 1) {
    h.close = true;
  } else if (h.major == 1 && h.minor == 0) {
    h.close = wantsClose || !wantsKeepAlive;
    h.keepAlive10 = wantsKeepAlive && !wantsClose;
  } else {
    h.close = wantsClose;
  }
  // Both framings at once may be a smuggling attempt: never reuse such a connection
  // (RFC 9112 section 6.1).
  if (chunked && lengths) h.close = true;
  // HTTP/1.0 has no Transfer-Encoding, so it frames nothing here; but a sender that meant it
  // may have sent a chunked body, whose bytes must not be read as a next request.
  if (!h.atLeast11 && encodings) {
    h.close = true;
    h.keepAlive10 = false;
  }

  if (hasToken(expect, "100-continue")) {
    h.expectContinue = true;
  } else if (!expect.empty()) {
    h.expectUnknown = true;
  }
  return {ParseStatus::done, Refusal::badRequest};
}

std::string_view refusalAnswer(Refusal r) {
#define PB_REFUSAL(status, body)                                \
  "HTTP/1.1 " status                                            \
  "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: " \
  "close\r\n\r\n" body
  // Most refusals repeat their status text as the body.
#define PB_REFUSAL_ECHO(status) PB_REFUSAL(status, status)
  switch (r) {
    case Refusal::badRequest:
      return PB_REFUSAL_ECHO("400 Bad Request");
    case Refusal::missingHost:
      return PB_REFUSAL_ECHO("400 Bad Request: missing required Host header");
    case Refusal::malformedHost:
      return PB_REFUSAL_ECHO("400 Bad Request: malformed Host header");
    case Refusal::invalidHeaderName:
      return PB_REFUSAL_ECHO("400 Bad Request: invalid header name");
    case Refusal::invalidHeaderValue:
      return PB_REFUSAL_ECHO("400 Bad Request: invalid header value");
    case Refusal::tooLarge:
      return PB_REFUSAL_ECHO("431 Request Header Fields Too Large");
    case Refusal::transferEncoding:
      return PB_REFUSAL("501 Not Implemented", "Unsupported transfer encoding");
    case Refusal::version:
      return PB_REFUSAL_ECHO("505 HTTP Version Not Supported: unsupported protocol version");
  }
#undef PB_REFUSAL_ECHO
#undef PB_REFUSAL
  return {};
}

}  // namespace http
