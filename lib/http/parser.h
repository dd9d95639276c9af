// The request-head parser: a pure function over the bytes received so far. It allocates
// nothing once `RequestHead::fields` has grown to the largest head seen; every view points into
// the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace http {

// The request line and header fields may take this many bytes, their closing empty line
// included (1 MiB plus slack for the request line).
constexpr size_t maxHeadBytes = 1048576 + 4096;

// Why a request is answered by the server alone and its connection closed.
enum class Refusal {
  badRequest,          // any malformed request line, target, escape, framing field
  missingHost,         // HTTP/1.1 without Host
  malformedHost,       // a Host value with bytes a host cannot hold
  invalidHeaderName,   // a field name that is not a token
  invalidHeaderValue,  // a control byte in a field value
  tooLarge,            // no end of the head within maxHeadBytes
  transferEncoding,    // HTTP/1.1 framing other than one "chunked"
  version,             // not HTTP/1.x (the HTTP/2 preface excepted)
};

enum class BodyKind { none, length, chunked };

struct Field {
  std::string_view name, value;  // value with surrounding blanks trimmed
};

struct RequestHead {
  std::string_view method, target;
  std::string_view rawPath;   // still escaped; "" for an authority or a target without path
  std::string_view rawQuery;  // after the first "?", still escaped
  int major = 1, minor = 1;
  bool atLeast11 = true;      // HTTP/1.1 or later: set with the version, read by every user
  std::vector<Field> fields;  // in the order sent
  size_t size = 0;            // bytes of the head, its empty line (and leading blank lines) too
  BodyKind body = BodyKind::none;
  uint64_t contentLength = 0;   // for BodyKind::length
  bool bodyDeclared = false;    // a length other than 0 or chunked framing: Expect applies
  bool close = false;           // the connection closes after the answer
  bool keepAlive10 = false;     // HTTP/1.0 that asked for keep-alive
  bool expectContinue = false;  // "Expect: 100-continue"
  bool expectUnknown = false;   // any other non-empty Expect: answered with 417
};

enum class ParseStatus { done, needMore, refused };

struct ParseResult {
  ParseStatus status = ParseStatus::needMore;
  Refusal refusal = Refusal::badRequest;
};

// Where an earlier call on the same growing buffer left off, so that a head that arrives in
// many small pieces is scanned once. Start each request with a fresh one.
struct HeadScan {
  size_t start = 0;    // first byte after leading blank lines, once known
  size_t from = 0;     // no head end begins before this offset
  size_t lineEnd = 0;  // end of the request line once seen (0: not yet)
  bool lineChecked = false;
};

// Parses the head at the start of `buf`. done: `head` is filled and head.size bytes belong to
// it; needMore: call again with more bytes; refused: answer with refusalAnswer() and close.
// A malformed request line is refused as soon as it is complete.
ParseResult parseRequestHead(std::string_view buf, RequestHead& head, HeadScan& scan);

// The exact bytes of a refusal: status line, two fields, the empty line and the short body.
std::string_view refusalAnswer(Refusal refusal);

}  // namespace http
