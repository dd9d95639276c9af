/*
 * Decodes chunked framing byte by byte and uses the result to measure, read or drop request
 * bodies. decodeChunked hands back at most one run of data per call, so its callers loop until the
 * state or the input ends. Scans only advance an offset, while reads and drops also consume what
 * was used from the connection. A BodyCursor keeps the position between calls, so a drop carries
 * on where the handler's reads stopped. A failed read or drop marks the cursor failed and done,
 * and settleBody then has the connection close after the answer.
 */
#include "http/body.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "http/exchange.h"

#include "text/text.h"

namespace http {

namespace {

using State = ChunkedDecoder::State;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// One byte of a chunk line; false when it makes the body malformed.
bool lineByte(ChunkedDecoder& d, char c) {
  if (c == '\n') {
    d.lineBytes = 0;
    return true;
  }
  // A carriage return counts too: byte 4096 of a line passes and byte 4097 makes the body
  // malformed.
  return ++d.lineBytes <= chunkLineLimit;
}

// The state after one framing byte.
State step(ChunkedDecoder& d, char c) {
  if (!lineByte(d, c)) return State::malformed;
  switch (d.state) {
    case State::sizeDigits: {
      int v = text::hexValue(c);
      if (v >= 0) {
        // Fifteen hex digits stay below 2^60; leading zeros count towards the fifteen.
        if (++d.digits > 15) return State::malformed;  // more could overflow a length
        // For "1a" left becomes 1, then 1 * 16 + 10 = 26.
        d.left = d.left * 16 + static_cast<uint64_t>(v);
        return State::sizeDigits;
      }
      if (!d.digits) return State::malformed;
      if (isBlank(c)) return State::sizeBlanks;
      if (c == ';') return State::sizeExt;
      if (c == '\r') return State::sizeCr;
      if (c == '\n') break;
      return State::malformed;
    }
    case State::sizeBlanks:
      if (isBlank(c)) return State::sizeBlanks;
      if (c == ';') return State::sizeExt;
      if (c == '\r') return State::sizeCr;
      if (c == '\n') break;
      return State::malformed;
    case State::sizeExt:
      if (c == '\n') break;
      return State::sizeExt;
    case State::sizeCr:
      if (c == '\n') break;
      return State::malformed;
    case State::dataEnd:
      if (c == '\r') return State::dataEndCr;
      [[fallthrough]];
    case State::dataEndCr:
      if (c != '\n') return State::malformed;
      // Without this reset the digit limit would add up over the chunks instead of applying to
      // each size line.
      d.digits = 0;
      d.left = 0;
      return State::sizeDigits;
    case State::trailerStart:
      if (c == '\r') return State::trailerStartCr;
      [[fallthrough]];
    case State::trailerStartCr:
      if (c == '\n') return State::done;
      return State::trailerLine;
    case State::trailerLine:
      return c == '\n' ? State::trailerStart : State::trailerLine;
    default:
      return d.state;
  }
  // The size line is complete: its data follows, or the trailer after the last chunk.
  return d.left ? State::data : State::trailerStart;
}

}  // namespace

// For "5\r\nhello\r\n0\r\n\r\n" the first call uses 8 bytes with the data at 3, size 5; the second
// takes the other 7 as framing and ends in done. maxData must be above zero, or a call that
// reaches data makes no progress there.
ChunkedStep decodeChunked(ChunkedDecoder& d, std::string_view bytes, size_t maxData) {
  ChunkedStep out;
  size_t i = 0;
  while (i < bytes.size() && d.state != State::done && d.state != State::malformed) {
    if (d.state == State::data) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(d.left, bytes.size() - i));
      n = std::min(n, maxData);
      out.dataAt = i;
      out.dataSize = n;
      i += n;
      d.left -= n;
      if (!d.left) d.state = State::dataEnd;
      break;
    }
    d.state = step(d, bytes[i++]);
  }
  out.used = i;
  return out;
}

BodyScan scanChunked(ChunkedDecoder& d, std::string_view bytes, size_t* end) {
  size_t at = 0;
  for (;;) {
    at += decodeChunked(d, bytes.substr(at)).used;
    // Tested before the end of input, since a body may end exactly on the last byte.
    if (d.state == State::done) {
      if (end) *end = at;
      return BodyScan::complete;
    }
    if (d.state == State::malformed) return BodyScan::malformed;
    if (at == bytes.size()) return BodyScan::needMore;
  }
}

BodyScan scanChunkedBody(std::string_view bytes) {
  ChunkedDecoder d;
  return scanChunked(d, bytes);
}

BodyCursor bodyCursor(BodyKind kind, uint64_t contentLength) {
  BodyCursor b;
  b.kind = kind;
  b.left = kind == BodyKind::length ? contentLength : 0;
  b.done = kind == BodyKind::none;
  return b;
}

namespace {

// Up to `size` (> 0) bytes of a chunked body; 0 at its end.
size_t readChunked(Conn& c, BodyCursor& b, char* buffer, size_t size) {
  for (;;) {
    std::string_view u = c.in.unread();
    ChunkedStep s = decodeChunked(b.chunks, u, size);
    if (s.dataSize) memcpy(buffer, u.data() + s.dataAt, s.dataSize);
    c.in.consume(s.used);
    // Framing alone yields no data and must not return 0, which would mean the end; the loop goes
    // on until there is data, the end or a failure.
    if (s.dataSize) return s.dataSize;
    if (b.chunks.state == State::done) {
      b.done = true;
      return 0;
    }
    if (b.chunks.state == State::malformed) throw std::runtime_error("malformed chunked encoding");
    if (!receiveMore(c)) throw std::runtime_error("unexpected EOF");
  }
}

}  // namespace

size_t readBodyBytes(Exchange& ex, char* buffer, size_t size) {
  Conn& c = *ex.conn;
  BodyCursor& b = ex.body.cursor;
  if (b.done || size == 0) return 0;
  if (ex.body.mayContinue && !ex.body.sentContinue && !ex.answer.headSent) {
    // Set before the send, so later reads do not try again whatever comes of it.
    ex.body.sentContinue = true;
    if (!ex.onLoop) sendBlocking(c, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  try {
    if (b.kind == BodyKind::chunked) return readChunked(c, b, buffer, size);
    if (c.in.unread().empty() && !receiveMore(c)) throw std::runtime_error("unexpected EOF");
    std::string_view u = c.in.unread();
    // Bounded by left so that bytes of a following request stay unread: with size 4096, 10 bytes
    // received and left 6, it takes 6 and leaves 4.
    size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(size, u.size()), b.left));
    memcpy(buffer, u.data(), n);
    c.in.consume(n);
    b.left -= n;
    if (b.left == 0) b.done = true;
    return n;
  } catch (...) {
    // With done also set, a further read returns 0 instead of touching the connection again;
    // failed keeps this apart from a normal end.
    b.failed = true;
    b.done = true;
    throw;
  }
}

Drop dropBody(Conn& c, BodyCursor& b, uint64_t limit, bool mayWait) {
  auto fail = [&b] {
    b.failed = b.done = true;
    return Drop::failed;
  };
  if (b.done) return b.failed ? Drop::failed : Drop::done;
  // Compares with the remaining allowance, which cannot wrap: limit 100 and dropped 30 allow 70,
  // so left 80 is refused before anything is consumed.
  if (b.kind == BodyKind::length && b.left > limit - std::min(limit, b.dropped))
    return Drop::tooLarge;
  for (;;) {
    std::string_view u = c.in.unread();
    if (b.kind == BodyKind::length) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(b.left, u.size()));
      c.in.consume(n);
      b.left -= n;
      b.dropped += n;
      if (!b.left) break;
    } else {
      ChunkedStep s = decodeChunked(b.chunks, u);
      c.in.consume(s.used);
      b.dropped += s.dataSize;
      // A chunked body's total is unknown beforehand, so the limit is checked after each run is
      // consumed.
      if (b.dropped > limit) return Drop::tooLarge;
      if (b.chunks.state == State::malformed) return fail();
      if (b.chunks.state == State::done) break;
      // decodeChunked stops after a data run, so received bytes may remain; use them before asking
      // for more.
      if (s.used < u.size()) continue;
    }
    // Checked before mayWait, so a peer that has ended gives failed and not an endless needMore.
    if (c.eof) return fail();
    if (!mayWait) return Drop::needMore;
    try {
      if (!receiveMore(c)) return fail();
    } catch (const std::exception&) {
      return fail();
    }
  }
  b.done = true;
  return Drop::done;
}

bool settleBody(Exchange& ex) {
  BodyCursor& b = ex.body.cursor;
  // A peer that waits for "100 Continue" it never got may still send its body, or not.
  if (ex.body.mayContinue && !b.done) ex.answer.closeAfter = true;
  bool tooBig = false;
  // Nothing is drained when the connection will close anyway, or when the drop is left for later
  // on the loop.
  if (ex.body.declared && !ex.answer.closeAfter && !b.done && !(ex.body.dropLater && ex.onLoop))
    tooBig = dropBody(*ex.conn, b, drainLimit, true) == Drop::tooLarge;
  // Also catches a failure from an earlier handler read; that closes the connection but still
  // returns false.
  if (tooBig || b.failed) ex.answer.closeAfter = true;
  return tooBig;
}

}  // namespace http
