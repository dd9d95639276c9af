/*
 * Checks the request-head parser and its refusal texts by running raw requests through them. Two
 * helpers drive the parser, one handing over all bytes in a single call, the other a prefix that
 * grows by one byte while the same HeadScan is kept. A shared table of requests with expected
 * answers feeds both a direct test and a randomized one, which damages copies of the rows and
 * requires the same answer for different splits. The remaining tests pin down parsed fields and
 * flags, target splitting, the exact size limit and the bytes of each refusal. Parsed heads hold
 * views, so the request text must outlive the checks that read them.
 */
#include "http/parser.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>

namespace http {
namespace {

// The scan starts fresh on each call, so nothing is carried over from a previous request. `h` is
// left with views into `raw`: a caller may pass a temporary string only if it reads no view
// afterwards, as the size limit test does.
ParseResult parseWhole(std::string_view raw, RequestHead& h) {
  HeadScan scan;
  return parseRequestHead(raw, h, scan);
}

// Feeds the bytes one at a time, as a slow peer would send them.
ParseResult parseBytewise(std::string_view raw, RequestHead& h) {
  // One scan serves the whole loop, since its offsets count from the start of the buffer. A fresh
  // scan per step would give the parser nothing to resume from and leave that path untested.
  HeadScan scan;
  // With an empty `raw` the loop body does not run, and the default status, needMore, is returned.
  // That is what the "nothing yet" row expects.
  ParseResult r;
  for (size_t n = 1; n <= raw.size(); ++n) {
    // Each prefix starts at the same address, so both offsets in the scan and views already stored
    // in `h` stay valid as it grows.
    r = parseRequestHead(raw.substr(0, n), h, scan);
    // A refusal may come before the last byte: "GARBAGE\r\nHost: x\r\n" has no end of head, yet
    // its request line can be judged once complete.
    if (r.status != ParseStatus::needMore) return r;
  }
  return r;
}

// Short names for the status column, so that a table row fits on a line or two.
constexpr auto done = ParseStatus::done;
constexpr auto more = ParseStatus::needMore;
constexpr auto refused = ParseStatus::refused;

// Rows are filled by position and trailing members may be left out, so a new member belongs at the
// end. `{}` skips a column: in `done, {}, {}, true` the refusal and body keep their zero values,
// badRequest and none, and close is true. A refused row without a refusal still demands
// badRequest.
struct Case {
  const char* what;
  // The head alone, with no body bytes after it: a done row is compared by its full length. Built
  // from a literal, it would be cut at the first NUL byte.
  std::string raw;
  ParseStatus status;
  Refusal refusal = Refusal::badRequest;  // when refused
  BodyKind body = BodyKind::none;         // when done
  bool close = false;                     // when done
};

// These rows are also the starting points of the randomized test, which picks one by index modulo
// the row count. Adding or reordering rows therefore changes the mutated requests it produces.
const Case cases[] = {
    {"plain get", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", done},
    {"bare line feeds", "GET / HTTP/1.1\nHost: x\n\n", done},
    {"blank lines before the request", "\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", done},
    {"head not finished", "GET / HTTP/1.1\r\nHost: x\r\n", more},
    {"request line not finished", "GET / HTT", more},
    {"nothing yet", "", more},
    {"http/1.0 needs no host", "GET / HTTP/1.0\r\n\r\n", done, {}, {}, true},
    {"missing host", "GET / HTTP/1.1\r\n\r\n", refused, Refusal::missingHost},
    {"connect needs no host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", done},
    {"empty host is a host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", done},
    {"malformed host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", refused, Refusal::malformedHost},
    {"host with slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", refused, Refusal::malformedHost},
    {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", refused},
    {"space in a name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", refused,
     Refusal::invalidHeaderName},
    {"space before the colon", "GET / HTTP/1.1\r\nHost: x\r\nAccept : v\r\n\r\n", refused,
     Refusal::invalidHeaderName},
    {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: v\r\n\r\n", refused, Refusal::invalidHeaderName},
    {"control byte in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01z\r\n\r\n", refused,
     Refusal::invalidHeaderValue},
    {"bare carriage return in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", refused,
     Refusal::invalidHeaderValue},
    {"tab and high bytes in a value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\tb\xC3\xA9\r\n\r\n", done},
    {"field line without colon", "GET / HTTP/1.1\r\nHost: x\r\nnocolon\r\n\r\n", refused},
    // Which refusal a head with several faults gets: fields in order, a name before its value,
    // every field's bytes after the framing and the Host.
    {"bad value, then a bad name", "GET / HTTP/1.1\r\nHost: x\r\nX: \x01\r\nB d: v\r\n\r\n",
     refused, Refusal::invalidHeaderValue},
    {"bad name with a bad value", "GET / HTTP/1.1\r\nHost: x\r\nB d: \x01\r\n\r\n", refused,
     Refusal::invalidHeaderName},
    {"bad name, then no host", "GET / HTTP/1.1\r\nB d: v\r\n\r\n", refused, Refusal::missingHost},
    {"bad value, then a line without colon", "GET / HTTP/1.1\r\nHost: x\r\nX: \x01\r\nno\r\n\r\n",
     refused, Refusal::badRequest},
    {"bad value before a bad framing",
     "GET / HTTP/1.1\r\nHost: x\r\nX: \x7f\r\nContent-Length: z\r\n\r\n", refused,
     Refusal::badRequest},
    {"carriage return before the line end", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\r\n\r\n", refused,
     Refusal::invalidHeaderValue},
    {"blanks around a host", "GET / HTTP/1.1\r\nHost: \t x \t\r\n\r\n", done},
    {"blank inside a host", "GET / HTTP/1.1\r\nHost: x \ty\r\n\r\n", refused,
     Refusal::malformedHost},
    {"control byte in the target", "GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"no second space", "GET /a\r\nHost: x\r\n\r\n", refused},
    {"escape after the query", "GET /a?%zz HTTP/1.1\r\nHost: x\r\n\r\n", done},
    {"bad escape before the query", "GET /a%z?b HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"folded field line", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n b\r\n\r\n", refused},
    {"version 2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", refused, Refusal::version},
    {"version 0.9", "GET / HTTP/0.9\r\n\r\n", refused, Refusal::version},
    {"version 1.2 is 1.x", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", done},
    {"version with two digits", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", refused},
    {"version lower case", "GET / http/1.1\r\nHost: x\r\n\r\n", refused},
    {"http/2 preface", "PRI * HTTP/2.0\r\n\r\n", done},
    {"preface with a field is not one", "PRI * HTTP/2.0\r\nHost: x\r\n\r\n", refused,
     Refusal::version},
    {"double space", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"no version", "GET /\r\nHost: x\r\n\r\n", refused},
    {"trailing word", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", refused},
    {"method not a token", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"relative target", "GET foo HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"control byte in target", "GET /a\x7F HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"cut escape", "GET /a%2 HTTP/1.1\r\nHost: x\r\n\r\n", refused},
    {"bad escape in the query is kept", "GET /a?q=%zz HTTP/1.1\r\nHost: x\r\n\r\n", done},
    {"malformed request line refused before the head ends", "GARBAGE\r\nHost: x\r\n", refused},
    {"content length",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n",
     done,
     {},
     BodyKind::length},
    {"zero content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", done},
    {"repeated equal lengths",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
     done,
     {},
     BodyKind::length},
    {"differing lengths",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", refused},
    {"negative length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", refused},
    {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +1\r\n\r\n", refused},
    {"huge length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
     refused},
    {"empty length on a kept connection", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
     refused},
    {"blank length", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: \t \r\n\r\n", refused},
    {"empty length when closing",
     "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: \r\n\r\n", refused},
    {"empty length on http/1.0", "POST / HTTP/1.0\r\nContent-Length:\r\n\r\n", refused},
    {"empty length beside a valid one",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length:\r\n\r\n", refused},
    {"empty length before a missing host", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", refused,
     Refusal::badRequest},
    {"chunked any case",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChUnKeD\r\n\r\n",
     done,
     {},
     BodyKind::chunked},
    {"other encoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", refused,
     Refusal::transferEncoding},
    {"encoding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     refused, Refusal::transferEncoding},
    {"two encoding fields",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     refused, Refusal::transferEncoding},
    {"encoding ignored on http/1.0",
     "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n",
     done,
     {},
     {},
     true},
    {"encoding checked before the version",
     "POST / HTTP/3.0\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", refused,
     Refusal::transferEncoding},
    {"both framings close the connection",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
     done,
     {},
     BodyKind::chunked,
     true},
    {"connection close",
     "GET / HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, CLOSE\r\n\r\n",
     done,
     {},
     {},
     true},
    {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", done},
};

// Runs each row through both ways of feeding, so a row states one answer that must hold for a
// single read and for many tiny ones.
TEST(Parser, Table) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool bytewise : {false, true}) {
      // A new record per run keeps the flags and fields of the first run from hiding a value the
      // second one failed to set.
      RequestHead h;
      ParseResult r = bytewise ? parseBytewise(c.raw, h) : parseWhole(c.raw, h);
      // An assertion here ends the whole test at the first wrong status, because the checks below
      // depend on it; the trace names the row.
      ASSERT_EQ(r.status, c.status) << (bytewise ? "bytewise" : "whole");
      if (r.status == refused) {
        // The refusal is compared only for refused results, as it keeps a default value in the
        // others.
        EXPECT_EQ(r.refusal, c.refusal);
      }
      if (r.status == done) {
        // Rows that declare a body pass here too: with "Content-Length: 5" and no body bytes the
        // head alone is done, and its size is all of `raw`.
        EXPECT_EQ(h.size, c.raw.size());
        EXPECT_EQ(h.body, c.body);
        EXPECT_EQ(h.close, c.close);
      }
    }
  }
}

// Mutated requests: the answer never depends on how the bytes were split into reads.
TEST(Parser, SameAnswerHoweverTheBytesArrive) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated. Reducing
  // with `%` keeps that true across standard libraries, whose distribution classes may differ.
  std::mt19937 random(7);
  // Characters are drawn singly, so the words merely supply letters. Separators, line ends,
  // control bytes and a lone high byte are mixed in to disturb line, field and escape boundaries.
  const std::string alphabet = "GET /?%:\r\n \tHost:xContent-Length:1chunked\x01\x7F\xC3";
  for (int round = 0; round < 3000; ++round) {
    // A copy, so the edits do not reach the shared table.
    std::string raw = cases[random() % std::size(cases)].raw;
    // One to four edits: few enough that much of the request's structure often survives.
    for (int edits = 1 + random() % 4; edits > 0; --edits) {
      // Position 0 for an empty string avoids a remainder by zero. Insertion there is still valid,
      // while erasing and replacing are skipped when there is no byte to change.
      size_t at = raw.empty() ? 0 : random() % raw.size();
      switch (random() % 3) {
        case 0:
          raw.insert(raw.begin() + at, alphabet[random() % alphabet.size()]);
          break;
        case 1:
          if (!raw.empty()) raw.erase(at, 1);
          break;
        default:
          if (!raw.empty()) raw[at] = alphabet[random() % alphabet.size()];
      }
    }
    SCOPED_TRACE(raw);
    RequestHead whole, bytewise, split;
    ParseResult a = parseWhole(raw, whole);
    ParseResult b = parseBytewise(raw, bytewise);
    HeadScan scan;
    // The cut lies between 0 and size - 1, so the first call gets a proper prefix, possibly empty,
    // unless `raw` itself is empty.
    size_t cut = raw.empty() ? 0 : random() % raw.size();
    ParseResult c = parseRequestHead(std::string_view(raw).substr(0, cut), split, scan);
    // The second call resumes with the same scan and record, as a connection does after another
    // read. If the prefix was already decided, that answer stands and must equal the one for the
    // whole buffer.
    if (c.status == ParseStatus::needMore) c = parseRequestHead(raw, split, scan);
    for (const ParseResult& r : {b, c}) {
      ASSERT_EQ(r.status, a.status);
      if (a.status == refused) {
        EXPECT_EQ(r.refusal, a.refusal);
      }
    }
    // Records are compared only when done, the state in which the parser promises a filled head.
    // `raw` is still alive here, and the views are compared by content.
    if (a.status == done) {
      EXPECT_EQ(bytewise.size, whole.size);
      EXPECT_EQ(split.size, whole.size);
      EXPECT_EQ(bytewise.fields.size(), whole.fields.size());
      EXPECT_EQ(split.body, whole.body);
      for (const RequestHead* r : {&bytewise, &split}) {
        EXPECT_EQ(r->method, whole.method);
        EXPECT_EQ(r->target, whole.target);
        EXPECT_EQ(r->rawPath, whole.rawPath);
      }
    }
  }
}

// One HTTP/1.0 request exercises most parsed values at once: an escaped path, a query, blanks
// around a value, keep-alive, a length and an Expect.
TEST(Parser, FieldsAndFlags) {
  RequestHead h;
  std::string raw =
      "POST /a%20b?x=1&y HTTP/1.0\r\nHost:  example \r\nConnection: keep-alive\r\n"
      "Content-Length: 12\r\nExpect: 100-Continue\r\n\r\nbody follows";
  HeadScan scan;
  ASSERT_EQ(parseRequestHead(raw, h, scan).status, done);
  EXPECT_EQ(h.method, "POST");
  EXPECT_EQ(h.target, "/a%20b?x=1&y");
  // The path stays escaped: "%20" is not decoded by the parser.
  EXPECT_EQ(h.rawPath, "/a%20b");
  EXPECT_EQ(h.rawQuery, "x=1&y");
  EXPECT_EQ(h.major, 1);
  EXPECT_EQ(h.minor, 0);
  EXPECT_FALSE(h.atLeast11);
  // An assertion, since the next lines index into the vector.
  ASSERT_EQ(h.fields.size(), 4u);
  EXPECT_EQ(h.fields[0].name, "Host");
  EXPECT_EQ(h.fields[0].value, "example");
  // "body follows" is 12 bytes, matching the Content-Length. Bytes after the empty line belong to
  // the body and must not be counted in the head.
  EXPECT_EQ(h.size, raw.size() - 12);
  EXPECT_EQ(h.contentLength, 12u);
  EXPECT_TRUE(h.keepAlive10);
  EXPECT_FALSE(h.close);
  // The request says "100-Continue", so the match ignores case. The flag is set even for HTTP/1.0;
  // whether to act on it is decided by the code that serves the request.
  EXPECT_TRUE(h.expectContinue);
  EXPECT_FALSE(h.expectUnknown);

  // Reuses the record on purpose: it still holds expectContinue true and atLeast11 false from the
  // request above, and both must flip.
  ASSERT_EQ(parseWhole("GET / HTTP/1.1\r\nHost: x\r\nExpect: nothing\r\n\r\n", h).status, done);
  EXPECT_FALSE(h.expectContinue);
  EXPECT_TRUE(h.atLeast11);  // set again for each head parsed into the same record
  EXPECT_TRUE(h.expectUnknown);
}

TEST(Parser, TargetForms) {
  struct {
    const char* method;
    const char* target;
    const char* path;
    const char* query;
  } forms[] = {
      {"GET", "/health", "/health", ""},
      {"GET", "/a?b?c", "/a", "b?c"},
      {"GET", "/?", "/", ""},
      {"GET", "http://host", "", ""},
      {"GET", "http://host?q=1", "", "q=1"},
      {"GET", "HTTP://user@host:80/x/y?z", "/x/y", "z"},
      {"OPTIONS", "*", "*", ""},
      {"CONNECT", "example.com:443", "", ""},
      {"CONNECT", "/health", "/health", ""},
  };
  for (auto& f : forms) {
    SCOPED_TRACE(f.target);
    RequestHead h;
    // The Host field is there for all forms, because an HTTP/1.1 request other than CONNECT is
    // refused without one.
    std::string raw = std::string(f.method) + " " + f.target + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(parseWhole(raw, h).status, done);
    EXPECT_EQ(h.rawPath, f.path);
    EXPECT_EQ(h.rawQuery, f.query);
  }
}

// Pins the limit from both sides, for finished and for unfinished heads.
TEST(Parser, HeadLimit) {
  std::string prefix = "GET / HTTP/1.1\r\nHost: x\r\nX: ";
  std::string suffix = "\r\n\r\n";
  // The prefix takes 28 bytes and the suffix 4, so the filler is maxHeadBytes - 32 bytes and the
  // head ends exactly on the limit, which is still accepted.
  std::string fits =
      prefix + std::string(maxHeadBytes - prefix.size() - suffix.size(), 'a') + suffix;
  ASSERT_EQ(fits.size(), maxHeadBytes);
  RequestHead h;
  EXPECT_EQ(parseWhole(fits, h).status, done);

  // One filler byte more. The end of this head is in the buffer, so the refusal shows that the
  // limit binds complete heads too.
  std::string over =
      prefix + std::string(maxHeadBytes - prefix.size() - suffix.size() + 1, 'a') + suffix;
  ParseResult r = parseWhole(over, h);
  EXPECT_EQ(r.status, refused);
  EXPECT_EQ(r.refusal, Refusal::tooLarge);

  // Without an end in sight the refusal comes as soon as the limit is reached.
  r = parseWhole(std::string(maxHeadBytes, 'a'), h);
  EXPECT_EQ(r.status, refused);
  EXPECT_EQ(r.refusal, Refusal::tooLarge);
  // One byte below the limit, with no line end yet, the parser still asks for more.
  EXPECT_EQ(parseWhole(std::string(maxHeadBytes - 1, 'a'), h).status, more);
}

// Compares whole answers byte for byte, with a row for each Refusal value; a new value needs a row
// here.
TEST(Parser, RefusalBytes) {
  // Begins with the line end that closes the status line and finishes with the empty line before
  // the body.
  const std::string block =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  // This local type and its table hide the file-level ones of the same names within the test.
  struct Case {
    Refusal refusal;
    std::string status, body;  // body "" stands for the status text again
  } cases[] = {
      {Refusal::badRequest, "400 Bad Request", ""},
      {Refusal::missingHost, "400 Bad Request: missing required Host header", ""},
      {Refusal::malformedHost, "400 Bad Request: malformed Host header", ""},
      {Refusal::invalidHeaderName, "400 Bad Request: invalid header name", ""},
      {Refusal::invalidHeaderValue, "400 Bad Request: invalid header value", ""},
      {Refusal::tooLarge, "431 Request Header Fields Too Large", ""},
      {Refusal::transferEncoding, "501 Not Implemented", "Unsupported transfer encoding"},
      {Refusal::version, "505 HTTP Version Not Supported: unsupported protocol version", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // For Refusal::transferEncoding the status line says "501 Not Implemented" while the body
    // reads "Unsupported transfer encoding"; the other rows repeat the status text as body.
    EXPECT_EQ(refusalAnswer(c.refusal),
              "HTTP/1.1 " + c.status + block + (c.body.empty() ? c.status : c.body));
  }
}

}  // namespace
}  // namespace http
