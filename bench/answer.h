// Incremental reading of one HTTP/1.x answer, as the load generator sees it: the status line and
// header fields, then a body framed by Content-Length, by chunks, or by the end of the
// connection. Pure: bytes in, state out, no I/O; body bytes are counted and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace answer {

enum class Phase {
  head,       // waiting for the whole head
  fixed,      // Content-Length body
  chunkSize,  // a chunk-size line
  chunkData,  // the data of a chunk
  chunkEnd,   // the CRLF after a chunk's data
  trailer,    // trailer fields after the last chunk
  toClose,    // body ends with the connection
  done,
  bad,
};

struct Reader {
  bool headRequest = false;  // the request was HEAD: no body follows whatever the head says
  Phase phase = Phase::head;
  int status = 0;
  int minor = 1;
  bool keepAlive = true;   // the connection may carry the next request
  uint64_t remaining = 0;  // bytes left of a fixed body or of the current chunk
  uint64_t bodyBytes = 0;
  size_t scanned = 0;    // head bytes already searched for the blank line
  std::string_view why;  // what was wrong, once phase is bad
};

// Starts a new answer on the same reader.
void reset(Reader& r, bool headRequest);

// Takes bytes from the front of `data`; returns how many it used. Stops at the end of the answer
// (phase done) or of what can be decided; the caller keeps the unused bytes and feeds them again
// with more appended. Sets phase bad (and why) on a malformed answer.
size_t feed(Reader& r, const char* data, size_t size);

// The connection ended: true when that completes the answer (a body that runs to the close).
bool endOfStream(Reader& r);

}  // namespace answer
