// Request bodies: one incremental decoder of chunked framing (a pure state machine that the
// loop's gathering scan and the body reader both feed), one cursor of where a body stands, and
// reading or dropping a body from its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/parser.h"

namespace http {

// A chunk line (size line or trailer field) may hold this many bytes before its line feed.
constexpr size_t chunkLineLimit = 4096;

// Where a chunked body stands. A plain value: copy it, compare it, start each body with a fresh
// one. Owned by whoever feeds it.
struct ChunkedDecoder {
  enum class State : uint8_t {
    sizeDigits,  // the hex digits of a size line
    sizeBlanks,  // blanks after them
    sizeExt,     // an extension after ";", up to the line feed
    sizeCr,      // a carriage return that must end the size line
    data,        // `left` data bytes still to come
    dataEnd,     // the empty line after a chunk's data
    dataEndCr,
    trailerStart,  // the start of a trailer line; an empty one ends the body
    trailerStartCr,
    trailerLine,
    done,
    malformed,
  };
  State state = State::sizeDigits;
  uint8_t digits = 0;      // of the size line so far
  uint32_t lineBytes = 0;  // of the current line so far, its line feed excluded
  uint64_t left = 0;       // the size being read, then the data bytes still to come
};

// What one call of decodeChunked did: `used` bytes from the start of what it was fed are taken
// (framing and data); the data among them, if any, is the one run at [dataAt, dataAt+dataSize).
struct ChunkedStep {
  size_t used = 0;
  size_t dataAt = 0, dataSize = 0;
};

// Feeds the next bytes of a chunked body. Takes framing until it meets data (then at most
// `maxData` bytes of it, and returns), the body's end (state done; the bytes after it are not
// taken), a malformed byte (state malformed) or the end of `bytes`. The outcome does not depend
// on how the body is split into calls. Pure; any thread.
ChunkedStep decodeChunked(ChunkedDecoder& d, std::string_view bytes, size_t maxData = SIZE_MAX);

enum class BodyScan { complete, needMore, malformed };

// Feeds all of `bytes` (skipping data) and says whether the body ended within them; at its
// end, *end (when given) is the offset just past the body. Pure; any thread.
BodyScan scanChunked(ChunkedDecoder& d, std::string_view bytes, size_t* end = nullptr);

// The same, on a fresh decoder over the bytes after a head.
BodyScan scanChunkedBody(std::string_view bytes);

// Where one request body stands, for whoever takes it from its connection: the handler's
// reads, a drop, and the loop's scan while it gathers the body (which takes nothing). A plain
// value: a fresh one for each body (bodyCursor).
struct BodyCursor {
  BodyKind kind = BodyKind::none;
  uint64_t left = 0;      // bytes of a length body still to come
  ChunkedDecoder chunks;  // of a chunked body
  uint64_t dropped = 0;   // data bytes dropped so far, counted over all chunks
  bool done = false;      // its end taken (or, after a failure, nothing more to take)
  bool failed = false;    // a read or drop failed: the connection cannot be reused
};

// The cursor at the start of a body of kind `kind` (`contentLength` bytes for a length body).
BodyCursor bodyCursor(BodyKind kind, uint64_t contentLength);

struct Exchange;

// Reads up to `size` bytes of the exchange's body into `buffer`, first sending "100 Continue"
// when the peer waits for it; 0 at its end. Throws on a malformed body or a read failure (the
// connection then cannot be reused). Only on the thread that runs the exchange.
size_t readBodyBytes(Exchange& ex, char* buffer, size_t size);

struct Conn;

enum class Drop {
  done,      // the body's end was taken: the connection can serve its next request
  needMore,  // all received bytes were dropped and the body goes on (only without mayWait)
  tooLarge,  // more than `limit` data bytes: the connection cannot be reused
  failed,    // the peer ended first, the framing was malformed or a read failed: likewise
};

// The one way a body is dropped: takes the received bytes of the body at `b` off `c` and, with
// mayWait, waits for the rest (receiveMore, which may move a page off its loop), up to `limit`
// data bytes dropped in all (a length body longer than that is refused without reading). Sets
// b.done on done, and b.failed and b.done on failed. Only on the thread that owns `c`.
Drop dropBody(Conn& c, BodyCursor& b, uint64_t limit, bool mayWait);

// Settles the body before the answer's head goes out: drops a body of up to drainLimit bytes so
// that the connection can serve the next request, or marks the exchange to close after its
// answer. True when the body was too large to drop, so the head must say that it closes.
bool settleBody(Exchange& ex);

}  // namespace http
