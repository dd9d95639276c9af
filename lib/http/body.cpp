/*
 * Finds the end of a chunked body in memory, and reads, drops or settles a request body on its
 * connection. The scan and the reader share chunkSize and the same line limit, so a change to the
 * framing rules must be made in both. The reader keeps its place in the exchange's body state:
 * `left` counts the bytes still due, `inChunk` says whether they belong to an open chunk, and
 * `done` makes later reads return 0.
 */
#include "http/body.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "http/conn.h"

#include "text/text.h"

namespace http {

namespace {

constexpr size_t lineLimit = 4096;  // as the reader: a longer chunk line is refused

// The next line without its end; false when no line end is here yet.
bool nextLine(std::string_view& bytes, std::string_view& line, bool& tooLong) {
  size_t nl = bytes.find('\n');
  if (nl == std::string_view::npos) {
    // Without a line end, more bytes could still complete the line, unless it has already outgrown
    // the limit.
    tooLong = bytes.size() > lineLimit;
    return false;
  }
  line = bytes.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  bytes.remove_prefix(nl + 1);
  return true;
}

// The next line of a chunked body (without its line end), waiting for it.
std::string_view chunkLine(Conn& c) {
  for (;;) {
    std::string_view u = c.in.unread();
    size_t nl = u.find('\n');
    if (nl != std::string_view::npos) {
      std::string_view line = u.substr(0, nl);
      // Advances pos directly; the returned view points into this buffer and holds only until more
      // bytes are received.
      c.in.pos += static_cast<uint32_t>(nl + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      return line;
    }
    if (u.size() > 4096) throw std::runtime_error("http: chunk line too long");
    if (!receiveMore(c)) throw std::runtime_error("unexpected EOF");
  }
}

}  // namespace

bool chunkSize(std::string_view line, uint64_t& size) {
  // Only the blanks before the extension go: a size line that starts with one is malformed.
  std::string_view digits = line.substr(0, line.find(';'));
  while (!digits.empty() && (digits.back() == ' ' || digits.back() == '\t'))
    digits.remove_suffix(1);
  // Fifteen hex digits stay below 2^60, so n cannot overflow. "1A" gives 1 * 16 + 10 = 26.
  if (digits.empty() || digits.size() > 15) return false;
  uint64_t n = 0;
  for (char d : digits) {
    int v = text::hexValue(d);
    if (v < 0) return false;
    n = n * 16 + static_cast<uint64_t>(v);
  }
  size = n;
  return true;
}

BodyScan scanChunkedBody(std::string_view bytes) {
  bool tooLong = false;
  std::string_view line;
  auto missing = [&] { return tooLong ? BodyScan::malformed : BodyScan::needMore; };
  for (;;) {
    if (!nextLine(bytes, line, tooLong)) return missing();
    uint64_t n = 0;
    if (!chunkSize(line, n)) return BodyScan::malformed;
    if (n == 0) {
      for (;;) {  // trailer fields up to the empty line
        if (!nextLine(bytes, line, tooLong)) return missing();
        if (line.empty()) return BodyScan::complete;
      }
    }
    // Data is skipped by its size, never searched, so line ends inside a chunk do no harm.
    if (bytes.size() < n) return BodyScan::needMore;
    bytes.remove_prefix(n);
    if (!nextLine(bytes, line, tooLong)) return missing();
    // Only a line end may follow the data; anything before it means the size was wrong.
    if (!line.empty()) return BodyScan::malformed;
  }
}

// May return fewer bytes than asked before the end, so callers loop until 0.
size_t readBodyBytes(Exchange& ex, char* buffer, size_t size) {
  Conn& c = *ex.conn;
  if (ex.body.done || size == 0) return 0;
  if (ex.body.mayContinue && !ex.body.sentContinue && !ex.answer.headSent) {
    ex.body.sentContinue = true;
    if (!ex.onLoop) sendBlocking(c, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  try {
    if (ex.body.kind == BodyKind::chunked) {
      // A loop because a new chunk's size line must be read before its data; size 0 is the last
      // chunk.
      while (!ex.body.inChunk) {
        uint64_t n = 0;
        if (!chunkSize(chunkLine(c), n)) throw std::runtime_error("malformed chunk");
        if (n == 0) {
          while (!chunkLine(c).empty()) {  // trailer fields are dropped
          }
          ex.body.done = true;
          return 0;
        }
        ex.body.left = n;
        ex.body.inChunk = true;
      }
    }
    if (c.in.unread().empty() && !receiveMore(c)) throw std::runtime_error("unexpected EOF");
    std::string_view u = c.in.unread();
    // With room for 16384, 100 bytes unread and 40 left, n is 40; the other 60 belong to the
    // framing or the next request.
    size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(size, u.size()), ex.body.left));
    memcpy(buffer, u.data(), n);
    c.in.consume(n);
    ex.body.left -= n;
    if (ex.body.left == 0) {
      if (ex.body.kind == BodyKind::length) {
        ex.body.done = true;
      } else {
        ex.body.inChunk = false;
        // The line end after the data is taken now, so the next call starts at a size line.
        if (!chunkLine(c).empty()) throw std::runtime_error("malformed chunk");
      }
    }
    return n;
  } catch (...) {
    // Marked done as well, so that a later call returns 0 instead of reading from an unknown
    // position in the stream.
    ex.body.failed = true;
    ex.body.done = true;
    throw;
  }
}

bool discard(Exchange& ex, uint64_t limit) {
  char sink[16384];
  uint64_t dropped = 0;
  // Uses <= so that a body of exactly `limit` bytes gets one more read, which finds its end and
  // returns true.
  while (dropped <= limit) {
    size_t n = readBodyBytes(ex, sink, sizeof sink);
    if (n == 0) return true;
    dropped += n;
  }
  return ex.body.done;
}

bool settleBody(Exchange& ex) {
  bool tooBig = false;
  // A peer that waits for "100 Continue" it never got may still send its body, or not.
  if (ex.body.mayContinue && !ex.body.done) ex.answer.closeAfter = true;
  if (ex.body.declared && !ex.answer.closeAfter && !ex.body.done) {
    // The remaining length is known up front, so an oversized body is refused without reading any
    // of it.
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
  // Covers a read that failed earlier, in the handler: it left the body done, so the block above
  // was skipped.
  if (ex.body.failed) ex.answer.closeAfter = true;
  return tooBig;
}

}  // namespace http
