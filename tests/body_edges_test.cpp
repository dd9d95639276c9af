// The edges of a request's head and body as a peer sees them: the rules of chunked framing
// whatever the split, when the request line and the choice are logged while a body arrives,
// which answers never wait for a body, how much of an unread body is dropped to keep the
// connection, and the server's own answer to "OPTIONS *".
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

// Generous: only a hang should ever reach it.
int answerMs() {
  return 60000 * testkit::timeScale();
}

// The messages of the log's positioned lines past `mark` bytes, in order.
std::vector<std::string> messagesAfter(const testkit::Service& s, size_t mark) {
  std::vector<std::string> out;
  std::string log = s.log();
  for (const std::string& line : testkit::lines(log.substr(std::min(mark, log.size())))) {
    // "YYYY/MM/DD HH:MM:SS FILE:LINE: MESSAGE"
    size_t file = line.find(' ', 11);
    size_t colon = file == std::string::npos ? file : line.find(": ", file);
    if (colon != std::string::npos) out.push_back(line.substr(colon + 2));
  }
  return out;
}

// Waits until the log past `mark` holds a line with `message` (or the time-out).
bool logs(const testkit::Service& s, size_t mark, const std::string& message, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    for (const std::string& m : messagesAfter(s, mark))
      if (m == message) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
}

const char* const formHead =
    "POST /?contestant=query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";

// A chunk line has one limit, however its bytes arrive: a longer one makes the body malformed,
// so the page sees the query's choice only and the connection closes after its answer.
TEST(BodyEdges, ChunkLineLimitHoldsWhateverTheSplit) {
  testkit::Service s;
  s.start();
  const std::string data = "contestant=body";
  char size[8];
  snprintf(size, sizeof size, "%zx", data.size());
  struct Case {
    size_t extension;  // bytes after ";" on the size line
    size_t split;      // bytes of the body sent first (0: all at once)
    std::string logged;
  } cases[] = {
      {4000, 0, "body"},    {4000, 100, "body"},   {4000, 4050, "body"}, {5000, 0, "query"},
      {5000, 100, "query"}, {5000, 4500, "query"}, {10000, 0, "query"},  {10000, 9000, "query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.extension) + " split at " + std::to_string(c.split));
    std::string body =
        std::string(size) + ";" + std::string(c.extension, 'e') + "\r\n" + data + "\r\n0\r\n\r\n";
    size_t mark = s.log().size();
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, formHead);
    if (c.split) {
      testkit::sendAll(fd, body.substr(0, c.split));
      std::this_thread::sleep_for(50ms);
      body.erase(0, c.split);
    }
    testkit::sendAll(fd, body);
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.status, 200);
    close(fd);
    // The page logs its choice before its answer goes out.
    EXPECT_TRUE(logs(s, mark, "contestants: " + c.logged, 5000 * testkit::timeScale()))
        << s.log().substr(mark);
  }
}

// "OPTIONS *" is the server's own answer whatever its body does: 200 with "Content-Length: 0",
// never a log line, also when the peer ends before the body it declared.
TEST(BodyEdges, OptionsStarAnswersWhenItsBodyEndsEarly) {
  testkit::Service s;
  s.start();
  struct Case {
    std::string request;
    std::string answer;  // without its Date field
  } cases[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nab",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"OPTIONS * HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    size_t mark = s.log().size();
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    testkit::sendAll(fd, c.request);
    shutdown(fd, SHUT_WR);  // the body's end, early
    std::string got = testkit::readAll(fd, answerMs());
    close(fd);
    size_t date = got.find("Date: ");
    if (date != std::string::npos) got.erase(date, got.find("\r\n", date) + 2 - date);
    EXPECT_EQ(got, c.answer);
    // A served /health after it puts its line in the log: nothing came before it.
    EXPECT_EQ(testkit::get(s.socket, "/health").status, 200);
    std::vector<std::string> logged = messagesAfter(s, mark);
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.front(), "GET /health @");
    EXPECT_EQ(logged.size(), 1u) << s.log().substr(mark);
  }
}

// Sends `raw` on a new connection; the descriptor.
int sendOnNew(const testkit::Service& s, const std::string& raw) {
  int fd = testkit::connectUnix(s.socket);
  EXPECT_GE(fd, 0);
  if (fd >= 0) testkit::sendAll(fd, raw);
  return fd;
}

bool hasMessage(const testkit::Service& s, size_t mark, const std::string& message) {
  for (const std::string& m : messagesAfter(s, mark))
    if (m == message) return true;
  return false;
}

// The request line is written once the head is routed, while the body is still on its way;
// the page's choice once it has read the body; the answer once the body is in.
TEST(BodyEdges, RequestLineComesWithTheHeadNotTheBody) {
  testkit::Service s;
  s.start();
  const std::string form = "contestant=kiwi&pad=" + std::string(60, 'p');
  // The same form in two chunks.
  char rest[16];
  snprintf(rest, sizeof rest, "%zx", form.size() - 15);
  const std::string chunkedForm =
      "f\r\n" + form.substr(0, 15) + "\r\n" + rest + "\r\n" + form.substr(15) + "\r\n0\r\n\r\n";
  struct Case {
    std::string head;
    std::string body;
    size_t sentFirst;          // bytes of the body sent with the head
    std::string line, choice;  // choice "": the route logs none
  } cases[] = {
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: " +
           std::to_string(form.size()) + "\r\n\r\n",
       form, 10, "POST / @", "kiwi"},
      {"POST /?contestant=q HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-"
       "urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunkedForm, 20, "POST / @", "kiwi"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", std::string(100, 'b'), 10,
       "POST /health @", ""},
      {"PUT /a/page HTTP/1.0\r\nConnection: keep-alive\r\nContent-Type: application/"
       "x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(form.size()) + "\r\n\r\n",
       form, 0, "PUT /a/page @", "kiwi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, c.head.find('\r')));
    size_t mark = s.log().size();
    int fd = sendOnNew(s, c.head + c.body.substr(0, c.sentFirst));
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(logs(s, mark, c.line, answerMs())) << s.log().substr(mark);
    // Nothing of the page ran yet, and nothing was answered.
    EXPECT_FALSE(hasMessage(s, mark, "contestants: " + c.choice));
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "an answer before the body is in";
    testkit::sendAll(fd, c.body.substr(c.sentFirst));
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    close(fd);
    EXPECT_EQ(r.status, 200);
    if (!c.choice.empty()) {
      EXPECT_TRUE(hasMessage(s, mark, "contestants: " + c.choice));
    }
    std::vector<std::string> logged = messagesAfter(s, mark);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), c.line), 1) << s.log().substr(mark);
  }

  // A stop while a body is on its way leaves the line of its request in the log.
  size_t mark = s.log().size();
  int fd = sendOnNew(s, std::string(cases[0].head) + form.substr(0, 5));
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(logs(s, mark, "POST / @", answerMs())) << s.log().substr(mark);
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
  close(fd);
  EXPECT_TRUE(hasMessage(s, mark, "POST / @"));
  EXPECT_FALSE(hasMessage(s, mark, "contestants: kiwi"));
}

// An answer that closes its connection, from a handler that reads no body, goes out at once:
// it never waits for a body that nobody reads, whatever its size or framing.
TEST(BodyEdges, ClosingAnswersNeverWaitForAnUnreadBody) {
  testkit::Service s;
  s.start();
  struct Case {
    std::string request;  // a head and the first bytes of a body that never ends
    int status;
    std::string line;  // "": no request line
  } cases[] = {
      {"POST /health HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 100\r\n\r\nab", 417,
       ""},
      {"POST /health HTTP/1.1\r\nHost: x\r\nExpect: magic\r\nContent-Length: 100000\r\n\r\n", 417,
       ""},
      {"GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\nab", 200,
       "GET /health @"},
      {"POST /health HTTP/1.0\r\nContent-Length: 100\r\n\r\nab", 200, "POST /health @"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: "
       "chunked\r\n\r\n64\r\nab",
       200, "POST /health @"},
      {"GET /?contestant=fig HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: "
       "100\r\n\r\nab",
       200, "GET / @"},
      {"POST /?contestant=fig HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
       "text/plain\r\nContent-Length: 100\r\n\r\nab",
       200, "POST / @"},
      {"GET //health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 100\r\n\r\nab",
       301, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    size_t mark = s.log().size();
    int fd = sendOnNew(s, c.request);
    ASSERT_GE(fd, 0);
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(testkit::readAll(fd, answerMs()), "") << "the connection closes after it";
    close(fd);
    std::vector<std::string> logged = messagesAfter(s, mark);
    if (c.line.empty()) {
      EXPECT_TRUE(logged.empty()) << s.log().substr(mark);
    } else {
      ASSERT_FALSE(logged.empty());
      EXPECT_EQ(logged.front(), c.line);
      if (c.line == "GET / @" || c.line == "POST / @") {
        EXPECT_TRUE(hasMessage(s, mark, "contestants: fig")) << s.log().substr(mark);
      }
    }
  }
}

// A body gathered in many small pieces behind a head of about a megabyte: the head, kept from
// its first arrival while the received bytes move to larger blocks, still routes the request,
// and the page sees the body's choice.
TEST(BodyEdges, LargeHeadWithATricklingBody) {
  testkit::Service s;
  s.start();
  std::string head = "POST /big/page?contestant=query HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; head.size() < (1000 << 10); ++i)
    head += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'a' + i % 26) + "\r\n";
  const std::string form = "contestant=trickled&pad=" + std::string(3000, 'p');
  struct Case {
    std::string framing;
    std::string body;
  } cases[] = {
      {"Content-Length: " + std::to_string(form.size()) + "\r\n", form},
      {"Transfer-Encoding: chunked\r\n",
       [&] {
         std::string b;
         for (size_t at = 0; at < form.size(); at += 700) {
           std::string part = form.substr(at, 700);
           char size[16];
           snprintf(size, sizeof size, "%zx", part.size());
           b += std::string(size) + ";ext=1\r\n" + part + "\r\n";
         }
         return b + "0\r\nTrailer: x\r\n\r\n";
       }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    size_t mark = s.log().size();
    int fd =
        sendOnNew(s, head + c.framing + "Content-Type: application/x-www-form-urlencoded\r\n\r\n");
    ASSERT_GE(fd, 0);
    for (size_t at = 0; at < c.body.size(); at += 97) {
      testkit::sendAll(fd, c.body.substr(at, 97));
      if (at % (97 * 8) == 0) std::this_thread::sleep_for(1ms);
    }
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    close(fd);
    EXPECT_EQ(r.status, 200);
    std::vector<std::string> logged = messagesAfter(s, mark);
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "POST /big/page @"), 1);
    EXPECT_TRUE(hasMessage(s, mark, "contestants: trickled")) << s.log().substr(mark, 2000);
  }
}

// A handler that reads no body runs as soon as its head is in, so its lines come at once; when
// its answer keeps the connection, the answer waits until the body is in and dropped, and the
// next request on the connection is served after it.
TEST(BodyEdges, UnreadBodyOfAKeptConnection) {
  testkit::Service s;
  s.start();
  const std::string body(100, 'b');
  const std::string chunked =
      "32\r\n" + body.substr(0, 50) + "\r\n32\r\n" + body.substr(50) + "\r\n0\r\n\r\n";
  struct Case {
    std::string head, body;
    std::vector<std::string> lines;  // logged before the body is in
    int status;
  } cases[] = {
      {"GET /?contestant=fig HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
       body,
       {"GET / @", "contestants: fig"},
       200},
      {"GET /?contestant=fig HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunked,
       {"GET / @", "contestants: fig"},
       200},
      {"POST /?contestant=fig HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
       "boundary=b\r\nContent-Length: 100\r\n\r\n",
       body,
       {"POST / @", "contestants: fig"},
       200},
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
       body,
       {"POST /health @"},
       200},
      {"GET //health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n", body, {}, 301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head.substr(0, c.head.find('\r')));
    size_t mark = s.log().size();
    int fd = sendOnNew(s, c.head + c.body.substr(0, 7));
    ASSERT_GE(fd, 0);
    if (c.lines.empty()) {
      // Nothing to wait for in the log: give the server a moment to run it.
      std::this_thread::sleep_for(50ms);
    } else {
      EXPECT_TRUE(logs(s, mark, c.lines.back(), answerMs())) << s.log().substr(mark);
    }
    EXPECT_EQ(messagesAfter(s, mark), c.lines);
    pollfd p{fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0) << "an answer before its body is in";
    testkit::sendAll(fd, c.body.substr(7) + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(r.hasHeader("Connection"));
    testkit::Response next = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(next.body, "healthy");
    close(fd);
  }
}

// An unread body that cannot be dropped (the peer ends first, or more than 256 KiB of it come):
// the answer says that the connection closes, and it does, with no answer to what follows.
TEST(BodyEdges, UnreadBodyThatCannotBeDropped) {
  testkit::Service s;
  s.start();
  const std::string big(260 << 10, 'd');
  char bigSize[16];
  snprintf(bigSize, sizeof bigSize, "%zx", big.size());
  struct Case {
    std::string first, rest;  // rest "": the peer ends its sending side instead
    std::string connection;   // the answer's Connection field
  } cases[] = {
      {"GET /?contestant=fig HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabcdefg", "",
       "close"},
      {"GET /health HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 100\r\n\r\nabcdefg", "",
       ""},
      {"POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7\r\nabcdefg\r\n",
       std::string(bigSize) + "\r\n" + big + "\r\n0\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n",
       "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.substr(0, c.first.find('\r')));
    int fd = sendOnNew(s, c.first);
    ASSERT_GE(fd, 0);
    if (c.rest.empty()) {
      shutdown(fd, SHUT_WR);
    } else {
      std::this_thread::sleep_for(20ms);  // the head and its first chunk in one arrival, mostly
      testkit::sendAll(fd, c.rest);
    }
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Connection"), c.connection);
    EXPECT_EQ(testkit::readAll(fd, answerMs()), "") << "nothing more: the connection closes";
    close(fd);
  }
}

// An unread body is dropped up to 256 KiB of data so that the connection can be reused, counted
// over the whole body whatever its framing: however its chunks add up, one byte more and the
// answer closes the connection, leaving the request behind it unanswered.
TEST(BodyEdges, UnreadBodyIsDroppedUpTo256KiBOfData) {
  testkit::Service s;
  s.start();
  constexpr size_t limit = 256 << 10;
  auto chunk = [](size_t n) {
    char size[24];
    snprintf(size, sizeof size, "%zx\r\n", n);
    return size + std::string(n, 'd') + "\r\n";
  };
  auto length = [](size_t n) {
    return "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, 'd');
  };
  const std::string chunked = "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, framing;
    bool closes;
  } cases[] = {
      {"length one byte short", length(limit - 1), false},
      {"length one byte over", length(limit + 1), true},
      {"two chunks that make the limit",
       chunked + chunk(limit / 2) + chunk(limit / 2) + "0\r\n\r\n", false},
      {"a chunk of a byte past the limit", chunked + chunk(limit) + chunk(1) + "0\r\n\r\n", true},
      {"two chunks a byte over", chunked + chunk(limit / 2) + chunk(limit / 2 + 1) + "0\r\n\r\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = testkit::connectUnix(s.socket);
    ASSERT_GE(fd, 0);
    // Sent from a thread of its own: an answer that closes may come before the body is out.
    std::thread sender([&] {
      testkit::sendAll(fd, "POST /health HTTP/1.1\r\nHost: x\r\n" + c.framing +
                               "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    testkit::Response r = testkit::readResponse(fd, false, answerMs());
    EXPECT_EQ(r.body, "healthy");
    EXPECT_EQ(r.header("Connection"), c.closes ? "close" : "");
    if (c.closes) {
      EXPECT_EQ(testkit::readAll(fd, answerMs()), "") << "the next request was served";
    } else {
      EXPECT_EQ(testkit::readResponse(fd, false, answerMs()).body, "healthy");
    }
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
  }
  EXPECT_EQ(testkit::countLines(s.log(), "POST /health @"), std::size(cases));
}

}  // namespace
