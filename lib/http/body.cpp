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
  return ++d.lineBytes <= chunkLineLimit;
}

// The state after one framing byte.
State step(ChunkedDecoder& d, char c) {
  if (!lineByte(d, c)) return State::malformed;
  switch (d.state) {
    case State::sizeDigits: {
      int v = text::hexValue(c);
      if (v >= 0) {
        if (++d.digits > 15) return State::malformed;  // more could overflow a length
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

namespace {

// Up to `size` bytes of a chunked body; 0 at its end. With `size` 0 it takes the framing up to
// the next data or the end, so that ex.body.done tells whether any data is left.
size_t readChunked(Exchange& ex, char* buffer, size_t size) {
  Conn& c = *ex.conn;
  ChunkedDecoder& d = ex.body.chunks;
  for (;;) {
    std::string_view u = c.in.unread();
    ChunkedStep s = decodeChunked(d, u, size);
    if (s.dataSize) memcpy(buffer, u.data() + s.dataAt, s.dataSize);
    c.in.consume(s.used);
    if (s.dataSize) return s.dataSize;
    if (d.state == State::done) {
      ex.body.done = true;
      return 0;
    }
    if (d.state == State::malformed) throw std::runtime_error("malformed chunked encoding");
    if (d.state == State::data && size == 0) return 0;
    if (!receiveMore(c)) throw std::runtime_error("unexpected EOF");
  }
}

}  // namespace

size_t readBodyBytes(Exchange& ex, char* buffer, size_t size) {
  Conn& c = *ex.conn;
  if (ex.body.done || size == 0) return 0;
  if (ex.body.mayContinue && !ex.body.sentContinue && !ex.answer.headSent) {
    ex.body.sentContinue = true;
    if (!ex.onLoop) sendBlocking(c, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  try {
    if (ex.body.kind == BodyKind::chunked) return readChunked(ex, buffer, size);
    if (c.in.unread().empty() && !receiveMore(c)) throw std::runtime_error("unexpected EOF");
    std::string_view u = c.in.unread();
    size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(size, u.size()), ex.body.left));
    memcpy(buffer, u.data(), n);
    c.in.consume(n);
    ex.body.left -= n;
    if (ex.body.left == 0) ex.body.done = true;
    return n;
  } catch (...) {
    ex.body.failed = true;
    ex.body.done = true;
    throw;
  }
}

bool discard(Exchange& ex, uint64_t limit) {
  char sink[16384];
  uint64_t dropped = 0;
  while (!ex.body.done && dropped < limit) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof sink, limit - dropped));
    size_t n = readBodyBytes(ex, sink, want);
    if (n == 0) return true;
    dropped += n;
  }
  if (ex.body.done || ex.body.kind != BodyKind::chunked) return ex.body.done;
  // The limit taken: whether the body ends here is in the framing that follows.
  try {
    readChunked(ex, nullptr, 0);
  } catch (...) {
    ex.body.failed = ex.body.done = true;
    throw;
  }
  return ex.body.done;
}

Drop dropBody(Conn& c, Dropping& d, bool mayWait) {
  for (;;) {
    std::string_view u = c.in.unread();
    if (d.kind == BodyKind::length) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(d.left, u.size()));
      c.in.consume(n);
      d.left -= n;
      if (!d.left) return Drop::done;
    } else {
      ChunkedStep s = decodeChunked(d.chunks, u);
      c.in.consume(s.used);
      d.dropped += s.dataSize;
      if (d.dropped > drainLimit || d.chunks.state == State::malformed) return Drop::failed;
      if (d.chunks.state == State::done) return Drop::done;
      if (s.used < u.size()) continue;
    }
    if (c.eof) return Drop::failed;
    if (!mayWait) return Drop::needMore;
    try {
      if (!receiveMore(c)) return Drop::failed;
    } catch (const std::exception&) {
      return Drop::failed;
    }
  }
}

bool settleBody(Exchange& ex) {
  bool tooBig = false;
  // A peer that waits for "100 Continue" it never got may still send its body, or not.
  if (ex.body.mayContinue && !ex.body.done) ex.answer.closeAfter = true;
  if (ex.body.declared && !ex.answer.closeAfter && !ex.body.done &&
      !(ex.body.dropLater && ex.onLoop)) {
    if (ex.body.kind == BodyKind::length && ex.body.left > drainLimit) {
      tooBig = true;
    } else {
      try {
        tooBig = !discard(ex, drainLimit);
      } catch (...) {
        ex.answer.closeAfter = true;
      }
    }
    if (tooBig) ex.answer.closeAfter = true;
  }
  if (ex.body.failed) ex.answer.closeAfter = true;
  return tooBig;
}

}  // namespace http
