// An answer whose handler declares its length is held to it, as its peer sees it: a write that
// would pass the declared Content-Length fails before any of its bytes are taken, so a peer never
// gets more bytes than were declared (which it would read as the start of the next answer); what
// went out before stays a cut answer and the connection closes. No route of the service declares
// a length, so this serves a handler of its own on the server's public interface, on a real
// socket in this process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "http/form.h"
#include "http/http.h"
#include "testkit.h"

namespace {

// Declares the query's `length`, then writes pieces of the sizes in `w` (a comma list) of 'a'.
void declared(http::ResponseWriter& w, http::Request& r) {
  http::Form query;
  http::decodeForm(r.rawQuery, query);
  w.header().set("Content-Length", std::string(http::formValue(query, "length")));
  std::string sizes(http::formValue(query, "w"));
  for (size_t at = 0; at < sizes.size();) {
    size_t comma = sizes.find(',', at);
    if (comma == std::string::npos) comma = sizes.size();
    w.write(std::string(std::stoul(sizes.substr(at, comma - at)), 'a'));
    at = comma + 1;
  }
}

// The server's threads may still hold them as the process ends: never freed.
http::Router& router = *new http::Router;
http::Listener* listener = nullptr;

TEST(DeclaredLength, BoundsEveryWrite) {
  testkit::TempDir dir;
  const std::string socket = dir / "http.sock";
  router.handle("/", declared);
  listener = http::listenUnix(socket).release();
  std::thread serving([] { http::serve(*listener, router); });

  struct Case {
    std::string length, writes;
    size_t body;  // bytes of body the peer gets; nothing at all when no head went out
    bool whole;   // as declared, on a connection that stays usable
  } cases[] = {
      {"3", "3", 3, true},
      {"3", "6", 0, false},    // fails the write: nothing had gone out
      {"3", "2,2", 0, false},  // the first piece is still buffered when the second fails
      {"0", "1", 0, false},
      {"5000", "3000,2000", 5000, true},
      {"5000", "3000,2001", 3000, false},  // the first piece went out with the head
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length + " declared, writes of " + c.writes);
    std::string raw = testkit::exchange(socket,
                                        "GET /?length=" + c.length + "&w=" + c.writes +
                                            " HTTP/1.1\r\nHost: x\r\n"
                                            "Connection: close\r\n\r\n",
                                        30000 * testkit::timeScale());
    size_t headEnd = raw.find("\r\n\r\n");
    if (c.body == 0 && !c.whole) {
      EXPECT_EQ(raw, "") << "an answer went out past its declared length";
      continue;
    }
    ASSERT_NE(headEnd, std::string::npos) << raw;
    EXPECT_EQ(raw.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_NE(raw.find("\r\nContent-Length: " + c.length + "\r\n"), std::string::npos) << raw;
    EXPECT_EQ(raw.size() - headEnd - 4, c.body);
  }
  http::closeListener(*listener);
  serving.join();
}

}  // namespace
