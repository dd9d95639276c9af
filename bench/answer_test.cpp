/*
 * Runs whole HTTP answers through the incremental reader and checks the state it ends in. A table
 * of byte strings, each with its expected outcome, goes through one helper that plays the part of
 * a connection buffer, and each string is read at several piece sizes, since the result must not
 * depend on where the input was split. A second test feeds two answers at once and checks where
 * reading stops.
 */
#include "answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::string bytes;
  bool headRequest;
  bool closeAfter;  // the connection ends right after the bytes
  // Phase the reader must end in; an answer that is cut short keeps the phase it was waiting in.
  answer::Phase phase;
  // Stays 0 when the status line was never accepted.
  int status;
  // Compared only when phase is done.
  bool keepAlive;
  uint64_t bodyBytes;
};

// Feeds the bytes in pieces of `piece` bytes, keeping what the reader leaves unused, as the
// load generator does with its connection buffer.
answer::Reader readAll(const Case& c, size_t piece, size_t& leftOver) {
  answer::Reader r;
  answer::reset(r, c.headRequest);
  std::string buffer;
  // The piece size must not be 0, or this loop would never advance.
  for (size_t at = 0; at < c.bytes.size(); at += piece) {
    buffer += c.bytes.substr(at, piece);
    size_t used = answer::feed(r, buffer.data(), buffer.size());
    buffer.erase(0, used);
    // Pieces after this point are never appended, so leftOver counts only bytes that were already
    // in the buffer.
    if (r.phase == answer::Phase::done || r.phase == answer::Phase::bad) break;
  }
  // The result can be ignored because the phase carries it: toClose turns into done, while a cut
  // fixed body stays fixed.
  if (c.closeAfter && r.phase != answer::Phase::bad) answer::endOfStream(r);
  leftOver = buffer.size();
  return r;
}

TEST(AnswerReader, FramingKeepAliveAndMalformedAnswers) {
  using answer::Phase;
  // Body bytes exclude the framing: in the chunked case, size 5 (its extension ignored) plus size
  // A, which is 10, gives 15.
  const std::vector<Case> cases = {
      {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nhealthy", false, false,
       Phase::done, 200, true, 7},
      {"field names in any case, empty reason",
       "HTTP/1.1 404\r\ncontent-LENGTH:  3 \r\nCONNECTION: Close\r\n\r\nnot", false, false,
       Phase::done, 404, false, 3},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;x=y\r\nhello\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n",
       false, false, Phase::done, 200, true, 15},
      {"HTTP/1.0 keep-alive with length",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, false,
       Phase::done, 200, true, 2},
      {"HTTP/1.0 body to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", false, true, Phase::done,
       200, false, 9},
      {"HEAD has no body whatever the length", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", true,
       false, Phase::done, 200, true, 0},
      {"interim answer then the real one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false, false, Phase::done,
       204, true, 0},
      {"cut inside the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf", false, true,
       Phase::fixed, 200, true, 4},
      {"cut before the last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", false, true,
       Phase::chunkSize, 200, true, 3},
      {"cut inside the head", "HTTP/1.1 200 OK\r\nContent-Le", false, true, Phase::head, 0, true,
       0},
      {"not a status line", "HTTP/2 200 OK\r\n\r\n", false, false, Phase::bad, 0, true, 0},
      {"bad Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", false, false,
       Phase::bad, 200, true, 0},
      {"differing Content-Length",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, false,
       Phase::bad, 200, true, 0},
      {"field without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false, false, Phase::bad, 200,
       true, 0},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       false, Phase::bad, 200, true, 0},
      {"chunk longer than announced",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n", false, false,
       Phase::bad, 200, true, 2},
  };
  for (const Case& c : cases) {
    // Single bytes split every CRLF and chunk size line, and sevens cut at places unrelated to the
    // syntax.
    for (size_t piece : {c.bytes.size(), size_t(1), size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
      size_t leftOver = 0;
      answer::Reader r = readAll(c, piece, leftOver);
      EXPECT_EQ(int(r.phase), int(c.phase)) << r.why;
      EXPECT_EQ(r.status, c.status);
      if (c.phase == Phase::done) {
        EXPECT_EQ(r.keepAlive, c.keepAlive);
        EXPECT_EQ(leftOver, 0u);
      }
      // Checked for cut and bad answers too: a chunk announced as 2 with data abc counts 2, then
      // fails on the c.
      EXPECT_EQ(r.bodyBytes, c.bodyBytes);
    }
  }
}

// Bytes of a second answer behind the first stay unused, so that the caller can tell.
TEST(AnswerReader, StopsAtTheEndOfTheAnswer) {
  std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n";
  answer::Reader r;
  answer::reset(r, false);
  // The first head takes 38 bytes and its body 2, so used is 40.
  size_t used = answer::feed(r, two.data(), two.size());
  EXPECT_EQ(int(r.phase), int(answer::Phase::done));
  EXPECT_EQ(two.substr(used), "HTTP/1.1 200 OK\r\n");
}

}  // namespace
