// The server in this process, on a scratch socket, with routes made for the test: answers of
// any size and status, handlers that fail, block or read the body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "http/form.h"
#include "http/http.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using testkit::connectUnix;
using testkit::readAll;
using testkit::readResponse;
using testkit::sendAll;

// Writes n bytes of `fill` in pieces of p, after the fields and status asked for in the query;
// fails at the end when asked to.
void failingWrite(http::ResponseWriter& w, http::Request& r) {
  http::Form query;
  http::decodeForm(r.rawQuery, query);
  auto field = [&query](std::string_view key) { return std::string(http::formValue(query, key)); };
  if (!field("hdr").empty()) {
    w.header().set("X-B", "2");
    w.header().set("A-Z", "1");
  }
  if (!field("length").empty()) w.header().set("Content-Length", field("length"));
  if (!field("status").empty()) w.writeHeader(std::stoi(field("status")));
  size_t n = field("n").empty() ? 0 : std::stoul(field("n"));
  size_t p = field("p").empty() ? n : std::stoul(field("p"));
  std::string text = field("text");
  char fill = field("byte").empty() ? 'a' : static_cast<char>(std::stoi(field("byte")));
  if (!text.empty()) w.write(text);
  for (size_t done = 0; done < n; done += p) w.write(std::string(std::min(p, n - done), fill));
  if (!field("fail").empty()) throw std::runtime_error("asked to fail");
}

struct Gate {
  std::mutex lock;
  std::condition_variable changed;
  int inside = 0;
  bool open = false;
};
Gate gate;

void slow(http::ResponseWriter& w, http::Request&) {
  std::unique_lock g(gate.lock);
  ++gate.inside;
  gate.changed.notify_all();
  gate.changed.wait(g, [] { return gate.open; });
  w.write("slow");
}

void echo(http::ResponseWriter& w, http::Request& r) {
  std::string body;
  char chunk[1000];
  while (size_t n = http::readBody(r, chunk, sizeof chunk)) body.append(chunk, n);
  w.write("got " + std::to_string(body.size()) + ": " + body.substr(0, 100));
}

// Uses about `kib` KiB of stack, as deeply nested template calls may.
size_t deep(size_t kib) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(kib);
  return kib == 0 ? frame[0] : deep(kib - 1) + frame[0];
}

void form(http::ResponseWriter& w, http::Request& r) {
  for (auto& [k, v] : http::parseForm(r)) w.write(k + "=" + v + ";");
  w.write(".");
}

// Workers may still be finishing a connection at exit, so what they use is never freed.
http::Listener* listener = nullptr;
http::Router& router = *new http::Router;

struct Server : ::testing::Environment {
  testkit::TempDir dir;
  std::string socket = dir / "http.sock";
  std::thread serving;
  void SetUp() override {
    router.handle("/", failingWrite);
    router.handle("/inline", [](http::ResponseWriter& w, http::Request&) { w.write("fast"); },
                  {.neverWaits = true});
    router.handle("/worker", [](http::ResponseWriter& w, http::Request&) { w.write("fast"); });
    router.handle("/slow", slow);
    router.handle("/echo", echo);
    router.handle("/form", form);
    router.handle("/late", [](http::ResponseWriter& w, http::Request& r) {
      size_t body = 0;
      char chunk[4096];
      while (size_t n = http::readBody(r, chunk, sizeof chunk)) body += n;
      w.write(std::string(r.method) + " " + std::string(r.path) + "?" + std::string(r.rawQuery) +
              " " + std::string(r.header.get("X-Tag")) + " " + std::string(r.peer) + " " +
              std::to_string(body));
    });
    router.handle("/deep", [](http::ResponseWriter& w, http::Request&) {
      w.write(std::to_string(deep(40 << 10)));  // 40 MiB: far past a default thread stack
    });
    listener = http::listenUnix(socket).release();
    serving = std::thread([] { http::serve(*listener, router); });
  }
  void TearDown() override {
    http::closeListener(*listener);
    serving.join();
  }
};
Server* server = nullptr;

std::string sock() {
  return server->socket;
}

testkit::Response ask(std::string_view raw, bool head = false) {
  return testkit::request(sock(), raw, head);
}

std::string get11(std::string_view target, std::string_view more = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(more) + "\r\n";
}

TEST(Server, HandlersHaveALargeStack) {
  EXPECT_EQ(ask(get11("/deep", "Connection: close\r\n")).status, 200);
}

TEST(Server, AnswerFraming) {
  struct Row {
    std::string request;
    int status;
    std::string length;  // "" when absent
    bool chunked;
    size_t body;
    std::string type;  // "" when absent
  } rows[] = {
      {get11("/?n=2048", "Connection: close\r\n"), 200, "2048", false, 2048,
       "text/plain; charset=utf-8"},
      {get11("/?n=2049&p=7", "Connection: close\r\n"), 200, "", true, 2049,
       "text/plain; charset=utf-8"},
      {get11("/?n=100000&p=3000", "Connection: close\r\n"), 200, "", true, 100000,
       "text/plain; charset=utf-8"},
      {"GET /?n=5000&p=100 HTTP/1.0\r\n\r\n", 200, "", false, 5000, "text/plain; charset=utf-8"},
      {get11("/?n=0", "Connection: close\r\n"), 200, "0", false, 0, ""},
      {get11("/?n=10&status=204", "Connection: close\r\n"), 204, "", false, 0, ""},
      {get11("/?n=10&status=304", "Connection: close\r\n"), 304, "", false, 0, ""},
      {get11("/?n=3&status=404", "Connection: close\r\n"), 404, "3", false, 3,
       "text/plain; charset=utf-8"},
      {get11("/?n=10&byte=1", "Connection: close\r\n"), 200, "10", false, 10,
       "application/octet-stream"},
      {get11("/?text=<html>&n=6", "Connection: close\r\n"), 200, "12", false, 12,
       "text/html; charset=utf-8"},
      {get11("/?n=5000&length=5000", "Connection: close\r\n"), 200, "5000", false, 5000,
       "text/plain; charset=utf-8"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    testkit::Response r = ask(row.request);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.reason, row.status == 200   ? "OK"
                        : row.status == 204 ? "No Content"
                        : row.status == 304 ? "Not Modified"
                                            : "Not Found");
    EXPECT_EQ(r.hasHeader("Content-Length"), !row.length.empty());
    EXPECT_EQ(r.header("Content-Length"), row.length);
    EXPECT_EQ(r.chunked, row.chunked);
    EXPECT_EQ(r.body.size(), row.body);
    EXPECT_EQ(r.header("Content-Type"), row.type);
    EXPECT_TRUE(r.hasHeader("Date"));
  }
}

// Answers with no field of the handler's in a row on one connection, so on one thread within a
// second: each head is its own answer's, whatever the one before it was.
TEST(Server, PlainHeadsInARow) {
  auto date = [](std::string raw) {
    size_t at = raw.find("\r\nDate: ");
    if (at != std::string::npos) raw.replace(at, raw.find("\r\n", at + 2) - at, "\r\nDate: -");
    return raw;
  };
  const std::string fast11 =
      "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 4\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  struct Row {
    std::string request, answer;
  } rows[] = {
      {get11("/inline"), fast11 + "fast"},
      {get11("/inline"), fast11 + "fast"},
      {"GET /inline HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: -\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: keep-alive\r\n\r\nfast"},
      {"HEAD /inline HTTP/1.1\r\nHost: x\r\n\r\n", fast11},
      {get11("/?text=fasT"),
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 4\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nfasT"},
      {get11("/?text=<html>"),
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 6\r\n"
       "Content-Type: text/html; charset=utf-8\r\n\r\n<html>"},
      {get11("/?text=fas"),
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 3\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nfas"},
      {get11("/?text=fast&status=404"),
       "HTTP/1.1 404 Not Found\r\nDate: -\r\nContent-Length: 4\r\n"
       "Content-Type: text/plain; charset=utf-8\r\n\r\nfast"},
      {get11("/inline"), fast11 + "fast"},
      {get11("/inline", "Connection: close\r\n"),
       "HTTP/1.1 200 OK\r\nDate: -\r\nContent-Length: 4\r\nContent-Type: text/plain; "
       "charset=utf-8\r\nConnection: close\r\n\r\nfast"},
  };
  int fd = connectUnix(sock());
  ASSERT_GE(fd, 0);
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    sendAll(fd, row.request);
    testkit::Response r = readResponse(fd, row.request.starts_with("HEAD"));
    EXPECT_EQ(date(r.raw), row.answer);
  }
  close(fd);
}

// The request record stays whole while its handler reads a body that arrives in pieces (the
// connection's bytes move and grow meanwhile).
TEST(Server, RequestRecordOutlastsItsBodyRead) {
  int fd = connectUnix(sock());
  ASSERT_GE(fd, 0);
  sendAll(fd,
          "POST /la%74e?q=1 HTTP/1.1\r\nHost: x\r\nX-Tag: tagged\r\nContent-Length: 200000\r\n"
          "Connection: close\r\n\r\n");
  for (int i = 0; i < 20; ++i) {
    sendAll(fd, std::string(10000, 'b'));
    std::this_thread::sleep_for(1ms);
  }
  testkit::Response r = readResponse(fd);
  EXPECT_EQ(r.body, "POST /late?q=1 tagged @ 200000");
  close(fd);
}

TEST(Server, HandlerFieldsComeFirstInNameOrder) {
  std::string raw = ask(get11("/?n=1&hdr=1", "Connection: close\r\n")).raw;
  size_t az = raw.find("\r\nA-Z: 1\r\n"), xb = raw.find("\r\nX-B: 2\r\n"),
         date = raw.find("\r\nDate: "), length = raw.find("\r\nContent-Length: 1\r\n"),
         type = raw.find("\r\nContent-Type: "), conn = raw.find("\r\nConnection: close\r\n");
  EXPECT_EQ(az, raw.find("\r\n")) << raw;
  EXPECT_LT(az, xb);
  EXPECT_LT(xb, date);
  EXPECT_LT(date, length);
  EXPECT_LT(length, type);
  EXPECT_LT(type, conn);
  EXPECT_NE(conn, std::string::npos);
}

TEST(Server, HeadAndKeepAliveOfLargeAnswers) {
  int fd = connectUnix(sock());
  ASSERT_GE(fd, 0);
  sendAll(fd, "HEAD /?n=5000 HTTP/1.1\r\nHost: x\r\n\r\n" + get11("/?n=3000"));
  testkit::Response head = readResponse(fd, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_FALSE(head.hasHeader("Content-Length"));
  EXPECT_FALSE(head.hasHeader("Transfer-Encoding"));
  testkit::Response next = readResponse(fd);
  EXPECT_TRUE(next.chunked);
  EXPECT_EQ(next.body, std::string(3000, 'a'));
  close(fd);
}

TEST(Server, FailureSendsOnlyWhatOverflowed) {
  // Within the buffer: nothing at all.
  EXPECT_EQ(testkit::exchange(sock(), get11("/?n=2048&fail=1") + get11("/?n=1")), "");
  // Past it: the head and the chunks passed on, no closing chunk; the rest of the buffer is lost.
  std::string got = testkit::exchange(sock(), get11("/?n=5000&p=1000&fail=1"));
  EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u);
  EXPECT_NE(got.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  size_t bodyAt = got.find("\r\n\r\n") + 4;
  EXPECT_EQ(got.substr(bodyAt), "800\r\n" + std::string(2048, 'a') + "\r\n" + "800\r\n" +
                                    std::string(2048, 'a') + "\r\n");
  // HTTP/1.0: the bytes past the buffer, unframed.
  got = testkit::exchange(sock(), "GET /?n=5000&p=1000&fail=1 HTTP/1.0\r\n\r\n");
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), std::string(4096, 'a'));
}

TEST(Server, BlockedHandlersDelayNobody) {
  {
    std::lock_guard g(gate.lock);
    gate.open = false;
    gate.inside = 0;
  }
  // More blocked handlers than the server runs workers for at once (one per usable core), so
  // that the last ones are held in the queue until the pool notices it no longer moves.
  cpu_set_t cores;
  ASSERT_EQ(sched_getaffinity(0, sizeof cores, &cores), 0);
  const int blocked = CPU_COUNT(&cores) + 2;
  // A failed check below must not leave the handlers held, or the server's stop waits forever.
  struct OpenAtEnd {
    ~OpenAtEnd() {
      {
        std::lock_guard g(gate.lock);
        gate.open = true;
      }
      gate.changed.notify_all();
    }
  } openAtEnd;
  // The bounds only end a hang: a handler held behind the blocked ones would wait for ever. On a
  // busy machine the pool's growth and the answers may take seconds.
  const auto bound = std::chrono::seconds(30 * testkit::timeScale());
  std::vector<int> slowFds;
  for (int i = 0; i < blocked; ++i) {
    slowFds.push_back(connectUnix(sock()));
    ASSERT_GE(slowFds.back(), 0);
    sendAll(slowFds.back(), get11("/slow"));
  }
  {
    // All run at once: the pool grew rather than queue the rest behind the first ones.
    std::unique_lock g(gate.lock);
    EXPECT_TRUE(gate.changed.wait_for(g, bound, [&] { return gate.inside == blocked; }))
        << gate.inside << " of " << blocked << " inside";
  }
  // Answered while the slow handlers are still held at the gate.
  int c = connectUnix(sock());
  for (int i = 0; i < 200; ++i) {
    sendAll(c, get11(i % 2 ? "/inline" : "/worker"));
    ASSERT_EQ(readResponse(c, false, int(bound.count()) * 1000).body, "fast");
  }
  close(c);
  {
    std::lock_guard g(gate.lock);
    gate.open = true;
  }
  gate.changed.notify_all();
  for (int fd : slowFds) {
    EXPECT_EQ(readResponse(fd).body, "slow");
    close(fd);
  }
}

TEST(Server, UnreadBodyIsDrainedUpTo256KiB) {
  struct Row {
    std::string framing;
    std::string body;
    bool closes;
  } rows[] = {
      {"Content-Length: 100000\r\n", std::string(100000, 'b'), false},
      {"Content-Length: 262145\r\n", std::string(262145, 'b'), true},
      {"Transfer-Encoding: chunked\r\n", "186a0\r\n" + std::string(100000, 'b') + "\r\n0\r\n\r\n",
       false},
      {"Transfer-Encoding: chunked\r\n", "50000\r\n" + std::string(0x50000, 'b') + "\r\n0\r\n\r\n",
       true},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.framing + (row.closes ? "closes" : "stays"));
    int fd = connectUnix(sock());
    std::thread sender([&] {
      sendAll(fd, "POST /?n=1 HTTP/1.1\r\nHost: x\r\n" + row.framing + "\r\n" + row.body +
                      get11("/?n=2"));
    });
    testkit::Response first = readResponse(fd);
    EXPECT_EQ(first.body, "a");
    EXPECT_EQ(first.header("Connection"), row.closes ? "close" : "");
    if (!row.closes) {
      EXPECT_EQ(readResponse(fd).body, "aa");
    }
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
  }
}

// Peers that end before their answer is out: each connection is let go of, whatever the peer's
// end arrives with. A connection kept by mistake would hold its descriptor for good.
TEST(Server, PeersThatLeaveEarlyAreLetGo) {
  struct Row {
    const char* what;
    std::string sent;
    bool halfClose;  // shut the sending side only, then read to the end
  } rows[] = {
      {"part of a head", "POST / HTTP/1.1\r\nHo", false},
      {"part of a body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab", false},
      {"a request on the loop, unread", get11("/inline"), false},
      {"many requests on the loop, unread",
       [] {
         std::string many;
         for (int i = 0; i < 200; ++i) many += get11("/inline");
         return many;
       }(),
       false},
      {"a request on a worker, unread", get11("/worker"), false},
      {"a request, then a half-close", get11("/inline"), true},
  };
  EXPECT_EQ(ask(get11("/inline", "Connection: close\r\n")).body, "fast");  // the loops are up
  // Descriptors only: the server's threads come and go as they please. Sockets of earlier tests
  // may still be closing.
  testkit::Usage before = testkit::steady(getpid(), 600);
  before.threads = SIZE_MAX;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (int i = 0; i < 20; ++i) {
      int fd = connectUnix(sock());
      ASSERT_GE(fd, 0);
      sendAll(fd, row.sent);
      if (row.halfClose) {
        shutdown(fd, SHUT_WR);
        EXPECT_TRUE(readAll(fd, 5000).ends_with("fast"));
      }
      close(fd);
    }
    EXPECT_EQ(testkit::settle(getpid(), before).fds, before.fds);
  }
}

TEST(Server, ExpectContinue) {
  // Sent once the handler reads the body.
  int fd = connectUnix(sock());
  sendAll(fd,
          "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  testkit::Response interim = readResponse(fd);
  EXPECT_EQ(interim.raw, "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, "hello");
  testkit::Response r = readResponse(fd);
  EXPECT_EQ(r.body, "got 5: hello");
  EXPECT_FALSE(r.hasHeader("Connection"));
  close(fd);
  // Never sent when the body stays unread: the answer comes at once and closes.
  r = ask("POST /?n=1 HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Connection"), "close");
}

TEST(Server, RequestBodies) {
  struct Row {
    std::string request;
    std::string answer;
  } rows[] = {
      {"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\nTrailer: x\r\n\r\n",
       "got 11: hello world"},
      {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabcdef",
       "got 3: abc"},
      // Ignored framing on HTTP/1.0: no length, no body.
      {"POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "got 0: "},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.request);
    EXPECT_EQ(ask(row.request).body, row.answer);
  }
  // An empty length is refused, on a kept connection and on a closing one alike: what follows
  // the head is neither a body nor a request.
  for (const char* head : {"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
                           "POST /echo HTTP/1.0\r\nContent-Length:\r\n\r\n"}) {
    SCOPED_TRACE(head);
    EXPECT_EQ(
        testkit::exchange(sock(), std::string(head) + "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"),
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n400 Bad Request");
  }
  // A malformed chunk fails the reading handler and closes the connection.
  EXPECT_EQ(testkit::exchange(sock(),
                              "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "zz\r\nhello\r\n0\r\n\r\n"),
            "");
}

TEST(Server, ParseForm) {
  std::string big(10485760 - 12, 'x');
  struct Row {
    std::string request;
    std::string fields;
  } rows[] = {
      {get11("/form?contestant=a+b&x=%20y", "Connection: close\r\n"), "contestant=a b;x= y;."},
      {"POST /form?contestant=query HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Type: Application/X-WWW-Form-Urlencoded ; charset=utf-8\r\nContent-Length: "
       "15\r\n\r\n"
       "contestant=body",
       "contestant=body;contestant=query;."},
      {"POST /form?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
       "multipart/form-data"
       "\r\nContent-Length: 3\r\n\r\na=1",
       "q=1;."},
      {"POST /form?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 3\r\n\r\na=1",
       "q=1;."},
      {"GET /form?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=1",
       "q=1;."},
      {"POST /form?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\ncontestant=" +
           big + "&",
       "contestant=" + big + ";q=1;."},
      {"POST /form?q=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
       "application/x-www-form-urlencoded\r\nContent-Length: 10485761\r\n\r\ncontestant=" +
           big + "&a",
       "q=1;."},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.request.substr(0, 200));
    int fd = connectUnix(sock());
    std::thread sender([&] { sendAll(fd, row.request); });
    EXPECT_EQ(readResponse(fd, false, 20000).body, row.fields);
    shutdown(fd, SHUT_RDWR);
    sender.join();
    close(fd);
  }
}

// Accepting with no descriptor left is logged and retried, and serving resumes.
TEST(Server, AcceptFailuresAreRetried) {
  ASSERT_EQ(ask(get11("/?n=1", "Connection: close\r\n")).body, "a");  // serving has begun
  // Let the server close that connection first: a descriptor it frees after the table is full
  // would let the first accept succeed.
  std::this_thread::sleep_for(100ms);
  testkit::TempDir dir;
  std::string logPath = dir / "stderr";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int logReader = open(logPath.c_str(), O_RDONLY);  // opened now: later no descriptor is free
  auto logText = [&] {
    std::string text(1 << 16, '\0');
    ssize_t n = pread(logReader, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
  };
  int savedErr = dup(2);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(::socket(AF_UNIX, SOCK_STREAM, 0));
  int highest = *std::max_element(clients.begin(), clients.end());
  // Every descriptor below the limit is taken (a few spare ones are closed and refilled).
  rlimit saved;
  getrlimit(RLIMIT_NOFILE, &saved);
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) {
    fillers.push_back(fd);
    highest = std::max(highest, fd);
    if (fd >= highest) break;
  }
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  dup2(logFd, 2);

  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  strncpy(to.sun_path, sock().c_str(), sizeof to.sun_path - 1);
  ASSERT_EQ(::connect(clients[0], reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::string prefix =
      "http: Accept error: accept unix " + sock() + ": accept4: too many open files; retrying in ";
  // Until the failure is logged (or a generous while has passed). A descriptor freed meanwhile
  // (a socket closed by the server) lets the retry succeed, so only the first delay is sure.
  for (int i = 0; i < 500 && logText().find(prefix) == std::string::npos; ++i) {
    for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);  // keep the table full
    std::this_thread::sleep_for(10ms);
  }

  setrlimit(RLIMIT_NOFILE, &saved);
  dup2(savedErr, 2);
  sendAll(clients[0], get11("/?n=2", "Connection: close\r\n"));
  EXPECT_EQ(readResponse(clients[0]).body, "aa");
  std::string log = testkit::readFile(logPath);
  EXPECT_NE(log.find(prefix + "5ms\n"), std::string::npos) << log;
  for (int fd : clients) close(fd);
  for (int fd : fillers) close(fd);
  close(logFd);
  close(logReader);
  close(savedErr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  server = new Server;
  ::testing::AddGlobalTestEnvironment(server);
  return RUN_ALL_TESTS();
}
