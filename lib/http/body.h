// Request bodies: how much of one has arrived (a pure look at the bytes after the head, so that
// an event loop can gather a body before its request runs), and reading one from its
// connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// The size in a chunk's size line (its line end removed): hex digits, then blanks and an
// extension after ";" that are ignored. False when the line holds no such size. Pure.
bool chunkSize(std::string_view line, uint64_t& size);

enum class BodyScan { complete, needMore, malformed };

// Looks for the end of a chunked body (its last chunk, trailer fields and the empty line) at
// the start of `bytes`, by the rules the body reader applies. Pure; any thread.
BodyScan scanChunkedBody(std::string_view bytes);

struct Exchange;

// Reads up to `size` bytes of the exchange's body into `buffer`, first sending "100 Continue"
// when the peer waits for it; 0 at its end. Throws on a malformed body or a read failure (the
// connection then cannot be reused). Only on the thread that runs the exchange.
size_t readBodyBytes(Exchange& ex, char* buffer, size_t size);

// Reads and drops up to `limit` bytes of body; true when its end came within them.
bool discard(Exchange& ex, uint64_t limit);

// Settles the body before the answer's head goes out: drops a body of up to drainLimit bytes so
// that the connection can serve the next request, or marks the exchange to close after its
// answer. True when the body was too large to drop, so the head must say that it closes.
bool settleBody(Exchange& ex);

}  // namespace http
