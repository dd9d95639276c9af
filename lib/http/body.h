// Request bodies: one incremental decoder of chunked framing (a pure state machine that the
// loop's gathering scan and the body reader both feed), and reading a body from its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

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

struct Exchange;

// Reads up to `size` bytes of the exchange's body into `buffer`, first sending "100 Continue"
// when the peer waits for it; 0 at its end. Throws on a malformed body or a read failure (the
// connection then cannot be reused). Only on the thread that runs the exchange.
size_t readBodyBytes(Exchange& ex, char* buffer, size_t size);

// Reads and drops at most `limit` bytes of body (and, for a chunked body, the framing after
// them); true when its end came within them.
bool discard(Exchange& ex, uint64_t limit);

struct Conn;
struct Dropping;

enum class Drop { done, needMore, failed };

// Drops the received bytes of a body that its handler left unread, and off a loop (`mayWait`)
// waits for the rest: a length body to its end, a chunked one up to drainLimit data bytes.
// failed: the peer ended first, the framing was malformed, or more than drainLimit remained, so
// the connection cannot be reused. Only on the thread that owns `c`.
Drop dropBody(Conn& c, Dropping& d, bool mayWait);

// Settles the body before the answer's head goes out: drops a body of up to drainLimit bytes so
// that the connection can serve the next request, or marks the exchange to close after its
// answer. True when the body was too large to drop, so the head must say that it closes.
bool settleBody(Exchange& ex);

}  // namespace http
