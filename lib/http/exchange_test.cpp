// One exchange without a socket: a connection whose received bytes are all in its buffer (and
// whose peer has finished), written to and read from as a handler and the server do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/body.h"
#include "http/exchange.h"

namespace {

struct Fixture {
  http::Conn conn;
  http::Exchange ex;
  http::Request req;
  std::string out;

  // `received`: the bytes after the request's head.
  Fixture(http::BodyKind kind, uint64_t length, const std::string& received) {
    conn.in.reserveTail(received.size() + 1);
    memcpy(conn.in.data, received.data(), received.size());
    conn.in.size = static_cast<uint32_t>(received.size());
    conn.eof = true;  // nothing more will come
    conn.ex = &ex;
    ex.conn = &conn;
    ex.req = &req;
    ex.onLoop = true;
    ex.out = &out;
    ex.body.kind = kind;
    ex.body.left = length;
    ex.body.done = kind == http::BodyKind::none;
    ex.body.declared = !ex.body.done;
    req.conn = &conn;
  }
  ~Fixture() { conn.in.release(); }
  size_t unread() const { return conn.in.unread().size(); }
};

// A length the handler declares bounds its writes from the first one on; too many bytes fail
// the write that would carry them, before anything of it is taken.
TEST(ExchangeWrite, DeclaredLengthBoundsEveryWrite) {
  struct Case {
    const char* declared;
    std::vector<std::string> writes;
    int failsAt;  // index of the write that must fail, -1 for none
  } cases[] = {
      {"3", {"abcdef"}, 0},
      {"3", {"abc"}, -1},
      {"3", {"ab", "cd"}, 1},
      {"0", {"a"}, 0},
      {"5000", {std::string(3000, 'a'), std::string(2001, 'b')}, 1},
      {"5000", {std::string(3000, 'a'), std::string(2000, 'b')}, -1},
      {"x", {"abcdef"}, -1},  // no length declared: nothing to hold to
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.declared);
    Fixture f(http::BodyKind::none, 0, "");
    http::ResponseWriter w;
    w.conn = &f.conn;
    w.header().set("Content-Length", c.declared);
    int failed = -1;
    for (size_t i = 0; i < c.writes.size() && failed < 0; ++i) {
      try {
        w.write(c.writes[i]);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "http: wrote more than the declared Content-Length");
        failed = static_cast<int>(i);
      }
    }
    EXPECT_EQ(failed, c.failsAt);
  }
}

std::string chunk(size_t n) {
  char size[24];
  snprintf(size, sizeof size, "%zx\r\n", n);
  return size + std::string(n, 'd') + "\r\n";
}

// Dropping a body left unread takes at most the limit's data bytes (and, for chunked framing,
// the lines that say whether more follows), and says whether the body ended within them.
TEST(BodyDiscard, DropsNoMoreThanItsLimit) {
  constexpr uint64_t limit = 100000;
  struct Case {
    http::BodyKind kind;
    std::string received;
    uint64_t length;  // of a length body
    bool ends;
    size_t leftUnread;
  } cases[] = {
      {http::BodyKind::length, std::string(limit, 'd') + "next", limit, true, 4},
      {http::BodyKind::length, std::string(limit - 1, 'd'), limit - 1, true, 0},
      {http::BodyKind::length, std::string(limit + 1000, 'd'), limit + 1000, false, 1000},
      {http::BodyKind::length, std::string(limit + 20000, 'd'), limit + 20000, false, 20000},
      {http::BodyKind::chunked, chunk(limit) + "0\r\n\r\nnext", 0, true, 4},
      {http::BodyKind::chunked, chunk(limit / 2) + chunk(limit / 2) + "0\r\n\r\n", 0, true, 0},
      {http::BodyKind::chunked, chunk(limit + 1000) + "0\r\n\r\n", 0, false, 1000 + 2 + 5},
      {http::BodyKind::chunked, chunk(limit) + chunk(1) + "0\r\n\r\n", 0, false, 1 + 2 + 5},
      {http::BodyKind::chunked, chunk(limit + 20000) + "0\r\n\r\n", 0, false, 20000 + 2 + 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received.substr(0, 10) + " of " + std::to_string(c.received.size()));
    Fixture f(c.kind, c.length, c.received);
    EXPECT_EQ(http::discard(f.ex, limit), c.ends);
    EXPECT_EQ(f.unread(), c.leftUnread);
  }
}

}  // namespace
