// The edges of a request's head and body as a peer sees them: the rules of chunked framing
// whatever the split, when the request line and the choice are logged while a body arrives,
// which answers never wait for a body, and the server's own answer to "OPTIONS *".
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
