// The service on its real socket: the health answer, routing and redirects, refusals, keep-alive,
// HTTP/1.0, a failing page handler, the request log and the peer address text.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace testkit;

namespace {

// Whether `d` is an IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
bool imfFixdate(std::string_view d) {
  static const std::string_view days = "Mon Tue Wed Thu Fri Sat Sun ";
  static const std::string_view months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec ";
  auto digits = [&](size_t at, size_t n) {
    for (size_t i = at; i < at + n; ++i)
      if (d[i] < '0' || d[i] > '9') return false;
    return true;
  };
  return d.size() == 29 && days.find(std::string(d.substr(0, 3)) + " ") % 4 == 0 &&
         d.substr(3, 2) == ", " && digits(5, 2) && d[7] == ' ' &&
         months.find(std::string(d.substr(8, 3)) + " ") % 4 == 0 && d[11] == ' ' && digits(12, 4) &&
         d[16] == ' ' && digits(17, 2) && d[19] == ':' && digits(20, 2) && d[22] == ':' &&
         digits(23, 2) && d.substr(25) == " GMT";
}

// The answer with its Date field taken out (after checking its form).
std::string withoutDate(const std::string& raw) {
  size_t at = raw.find("\r\nDate: ");
  size_t end = at == std::string::npos ? at : raw.find("\r\n", at + 2);
  if (end == std::string::npos || !imfFixdate(std::string_view(raw).substr(at + 8, end - at - 8))) {
    ADD_FAILURE() << "no IMF-fixdate Date field in " << raw;
    return raw;
  }
  return raw.substr(0, at) + raw.substr(end);
}

// The service without vote.html: every vote-page request fails, so a routed request shows by
// its answer ("healthy" or none) and its log line.
struct Fixture : SharedService<Fixture> {
  static void prepare(Service& s) { unlink((s.templates + "/vote.html").c_str()); }
};

constexpr const char* healthyClose =
    "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\nhealthy";

TEST_F(Fixture, HealthAnswerByteForByte) {
  size_t mark = logMark();
  EXPECT_EQ(withoutDate(testkit::exchange(
                sock(), "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            healthyClose);
  EXPECT_NE(logAfter(mark, "GET /health @").find(": GET /health @\n"), std::string::npos);

  // Kept open: no Connection field, and the same connection answers again.
  int fd = connectUnix(sock());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    sendAll(fd, "GET /health?x=1 HTTP/1.1\r\nHost: x\r\n\r\n");
    Response r = readResponse(fd);
    EXPECT_EQ(withoutDate(r.raw),
              "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain; "
              "charset=utf-8\r\n\r\nhealthy");
  }
  // A small form body is not read by the health check, and the connection stays usable.
  sendAll(fd,
          "POST /health HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded"
          "\r\nContent-Length: 11\r\n\r\ncontestant=");
  EXPECT_EQ(readResponse(fd).body, "healthy");
  sendAll(fd, "HEAD /health HTTP/1.1\r\nHost: x\r\n\r\n");
  Response head = readResponse(fd, true);
  EXPECT_EQ(withoutDate(head.raw),
            "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\n");
  close(fd);
  std::string log = logAfter(mark, "HEAD /health @");
  EXPECT_NE(log.find(": GET /health @\n"), std::string::npos);
  EXPECT_NE(log.find(": POST /health @\n"), std::string::npos);
  EXPECT_EQ(log.find("?x=1"), std::string::npos);
}

TEST_F(Fixture, Http10) {
  // Without keep-alive: HTTP/1.0 status line, no Connection field, closed after the body.
  EXPECT_EQ(withoutDate(testkit::exchange(sock(), "GET /health HTTP/1.0\r\n\r\n")),
            "HTTP/1.0 200 OK\r\nContent-Length: 7\r\nContent-Type: text/plain; "
            "charset=utf-8\r\n\r\nhealthy");
  // With keep-alive and a known length the connection stays open.
  int fd = connectUnix(sock());
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 2; ++i) {
    sendAll(fd, "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    Response r = readResponse(fd);
    EXPECT_EQ(r.version, "HTTP/1.0");
    EXPECT_EQ(r.header("Connection"), "keep-alive");
    EXPECT_EQ(r.body, "healthy");
  }
  close(fd);
}

TEST_F(Fixture, PipelinedRequestsAnswerInOrder) {
  size_t mark = logMark();
  std::string got =
      testkit::exchange(sock(),
                        "GET /health?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET //health HTTP/1.1\r\nHost: x\r\n\r\n"
                        "HEAD /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t first = got.find("HTTP/1.1 200 OK");
  size_t second = got.find("HTTP/1.1 301 Moved Permanently");
  size_t third = got.find("HTTP/1.1 200 OK", first + 1);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(third, std::string::npos);
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n") << "HEAD answer carries no body";
  std::string log = logAfter(mark, "HEAD /health @");
  EXPECT_LT(log.find("GET /health @"), log.find("HEAD /health @"));
}

TEST_F(Fixture, RoutingAndRedirects) {
  struct Row {
    const char* method;
    const char* target;
    const char* expect;  // "health", "vote", or the Location of a 301
  } rows[] = {
      {"GET", "/health", "health"},
      {"GET", "/heal%74h", "health"},
      {"GET", "/health/", "vote"},
      {"GET", "/HEALTH", "vote"},
      {"GET", "/healthz", "vote"},
      {"GET", "/health/x", "vote"},
      {"GET", "/", "vote"},
      {"GET", "/anything", "vote"},
      {"GET", "//health", "/health"},
      {"GET", "/./health", "/health"},
      {"GET", "/a/../health?x=1", "/health?x=1"},
      {"GET", "/health/.", "/health"},
      {"GET", "/x//y?a=1", "/x/y?a=1"},
      {"GET", "/../..", "/"},
      {"GET", "/a/b/../", "/a/"},
      {"GET", "http://host", "/"},
      {"GET", "//a%20b%22c<d>?q=<", "/a%20b%22c%3Cd%3E?q=<"},
      {"CONNECT", "/health", "health"},
      {"CONNECT", "//health", "vote"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    std::string raw = std::string(row.method) + " " + row.target +
                      " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string got = testkit::exchange(sock(), raw);
    std::string expect = row.expect;
    if (expect == "health") {
      EXPECT_EQ(withoutDate(got), healthyClose);
    } else if (expect == "vote") {
      EXPECT_EQ(got, "");  // the failing page answers nothing
    } else {
      int fd = connectUnix(sock());
      sendAll(fd, raw);
      Response r = readResponse(fd);
      close(fd);
      EXPECT_EQ(r.status, 301);
      EXPECT_EQ(r.header("Location"), expect);
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      std::string href;
      for (char ch : expect) href += ch == '<' ? std::string("&lt;") : std::string(1, ch);
      EXPECT_EQ(r.body, "<a href=\"" + href + "\">Moved Permanently</a>.\n\n");
    }
  }
  // HEAD gets the redirect without a body; other methods without body or type.
  EXPECT_EQ(withoutDate(testkit::exchange(
                sock(), "HEAD //health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /health\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(withoutDate(testkit::exchange(
                sock(), "POST //health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")),
            "HTTP/1.1 301 Moved Permanently\r\nLocation: /health\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
}

TEST_F(Fixture, ServerOwnAnswers) {
  size_t mark = logMark();
  struct Row {
    const char* request;
    const char* answer;  // without Date
    bool closes;
  } rows[] = {
      {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
       false},
      {"GET * HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\n\r\n404 page not found\n",
       false},
      {"POST /health HTTP/1.1\r\nHost: x\r\nExpect: something\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    int fd = connectUnix(sock());
    ASSERT_GE(fd, 0);
    sendAll(fd, row.request);
    // A kept connection's answer is read by its framing, a closing one's to the close.
    std::string got = row.closes ? readAll(fd) : readResponse(fd).raw;
    close(fd);
    EXPECT_EQ(withoutDate(got), row.answer);
  }
  EXPECT_EQ(logAfter(mark, "serving"), "") << "no request log line for server answers";
}

TEST_F(Fixture, RefusalsOnTheWire) {
  const std::string block =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  struct Row {
    const char* request;
    std::string answer;
  } rows[] = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header" + block +
                                     "400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request: malformed Host header" +
                                                  block + "400 Bad Request: malformed Host header"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\x01\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header value" + block +
           "400 Bad Request: invalid header value"},
      {"GET / HTTP/3.0\r\nHost: x\r\n\r\n",
       "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + block +
           "505 HTTP Version Not Supported: unsupported protocol version"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented" + block + "Unsupported transfer encoding"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
      // An empty length declares nothing a front and this server could agree on: the bytes after
      // the head might be a body or the next request.
      {"POST /health HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
      {"GET /health HTTP/1.1\r\nHost: x\r\nContent-Length: \t \r\n\r\n",
       "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
      {"POST /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length:\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
      {"POST /health HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length:\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
      {"POST /health HTTP/1.0\r\nContent-Length:\r\n\r\n",
       "HTTP/1.1 400 Bad Request" + block + "400 Bad Request"},
  };
  size_t mark = logMark();
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    // Requests behind a refused one get no answer.
    EXPECT_EQ(testkit::exchange(
                  sock(), std::string(row.request) + "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
              row.answer);
  }
  EXPECT_EQ(logAfter(mark, "serving"), "");
}

TEST_F(Fixture, OversizedHeadGets431ThenHalfCloseAndWait) {
  std::string head =
      "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1048576 + 4096, 'a') + "\r\n\r\n";
  int fd = connectUnix(sock());
  ASSERT_GE(fd, 0);
  auto sent = std::chrono::steady_clock::now();  // before the server can start its wait
  sendAll(fd, head);
  std::string got = readAll(fd);  // ends at the server's half-close
  EXPECT_EQ(got,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
            "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
  // The socket stays open after the half-close for the wait, then goes: the close comes no
  // sooner than 500 ms after the head was sent, however slowly this test runs.
  auto closed = sent;
  for (int i = 0; i < 3000 * testkit::timeScale(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::send(fd, "x", 1, MSG_NOSIGNAL) < 0) {
      closed = std::chrono::steady_clock::now();
      break;
    }
  }
  EXPECT_NE(closed, sent) << "still open long after the wait";
  EXPECT_GE(closed - sent, std::chrono::milliseconds(500)) << "closed without the wait";
  close(fd);
  // Several at once, while their sockets wait out the delay, leave the service serving.
  std::vector<std::thread> others;
  std::vector<std::string> answers(8);
  for (auto& a : answers) others.emplace_back([&] { a = testkit::exchange(sock(), head); });
  for (auto& t : others) t.join();
  for (auto& a : answers) EXPECT_EQ(a, got);
  EXPECT_EQ(testkit::get(sock(), "/health").body, "healthy");
}

TEST_F(Fixture, FailingHandlerClosesOnlyItsConnection) {
  size_t mark = logMark();
  EXPECT_EQ(
      testkit::exchange(
          sock(), "GET /fail HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n"),
      "");
  std::string log = logAfter(mark, "http: panic serving @: ");
  size_t line = log.find(": GET /fail @\n");
  size_t panic = log.find("http: panic serving @: ");
  ASSERT_NE(line, std::string::npos);
  ASSERT_NE(panic, std::string::npos);
  EXPECT_LT(line, panic);
  // The message, then a trace that names the failing page handler.
  std::string entry = log.substr(panic);
  size_t firstBreak = entry.find('\n');
  EXPECT_GT(firstBreak, std::string("http: panic serving @: ").size());
  EXPECT_NE(entry.find("indexHandler", firstBreak), std::string::npos) << entry;
  EXPECT_EQ(withoutDate(testkit::get(sock(), "/health").raw), healthyClose);
}

TEST_F(Fixture, RequestLogEscapesControlBytes) {
  size_t mark = logMark();
  testkit::exchange(sock(), "GET /a%0Ab%7F%1b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string log = logAfter(mark, "GET /a");
  EXPECT_NE(log.find(": GET /a\\x0Ab\\x7F\\x1B @\n"), std::string::npos) << log;
}

// What a client sends cannot be made to look like something else in the log: a backslash is
// escaped too, so "\x0A" sent as four characters differs from an escaped line feed; C1 controls
// and bytes outside UTF-8 are escaped byte by byte; letters stay.
TEST_F(Fixture, RequestLogCannotBeForged) {
  struct Row {
    const char* target;
    std::string path, choice;  // as logged
  } rows[] = {
      {"/%5Cx0A?contestant=%5Cx0A", "/\\x5Cx0A", "\\x5Cx0A"},
      {"/a%0Ab?contestant=a%0Ab", "/a\\x0Ab", "a\\x0Ab"},
      {"/%C2%9B31m?contestant=%C2%9B31m%C2%85", "/\\xC2\\x9B31m", "\\xC2\\x9B31m\\xC2\\x85"},
      {"/%FF%C3?contestant=%80x%E2%82", "/\\xFF\\xC3", "\\x80x\\xE2\\x82"},
      {"/caf%C3%A9?contestant=%F0%9F%8D%8E+caf%C3%A9", "/caf\xC3\xA9",
       "\xF0\x9F\x8D\x8E caf\xC3\xA9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    size_t mark = logMark();
    testkit::exchange(sock(), std::string("GET ") + row.target +
                                  " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string log = logAfter(mark, "http: panic serving");  // there is no vote.html
    EXPECT_NE(log.find(": GET " + row.path + " @\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": contestants: " + row.choice + "\n"), std::string::npos) << log;
  }
}

// The peer text of a client socket bound before it connects.
std::string loggedPeer(Fixture& f, const sockaddr_un& bound, socklen_t len) {
  size_t mark = f.logMark();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&bound), len), 0) << strerror(errno);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  strncpy(to.sun_path, f.sock().c_str(), sizeof to.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readResponse(fd).body, "healthy");
  close(fd);
  std::string log = f.logAfter(mark, "GET /health ");
  size_t at = log.find("GET /health ");
  if (at == std::string::npos) return "";
  return log.substr(at + 12, log.find('\n', at) - at - 12);
}

TEST_F(Fixture, PeerBoundToPathOrAbstractName) {
  TempDir dir;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = dir / "client.sock";
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(loggedPeer(*this, a, sizeof a), path);

  sockaddr_un b{};
  b.sun_family = AF_UNIX;
  std::string name = "pairbooth-peer-" + std::to_string(getpid());
  memcpy(b.sun_path + 1, name.data(), name.size());
  EXPECT_EQ(loggedPeer(*this, b,
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
            "@" + name);
}

}  // namespace
