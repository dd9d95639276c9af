// What a peer sees of the server at the edges of its rules: connection reuse after bodies and
// HEAD answers, framing on HTTP/1.0, peers that leave with answers still pending, and log lines
// that outside names cannot split.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "testkit.h"

using namespace testkit;
using namespace std::chrono_literals;

namespace {

// A page of well over the 2048-byte response buffer, so that its answers are framed as they
// overflow rather than with a length.
const std::string bigPage = "{{range .}}<p>{{.Name}}</p>{{end}}" + std::string(5000, 'x');

struct Conformance : SharedService<Conformance> {
  static void prepare(Service& s) { writeFile(s.templates + "/vote.html", bigPage); }
};

// Whether the server answers one more request on `fd`, proving the connection was kept.
bool stillServes(int fd) {
  sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return readResponse(fd).body == "healthy";
}

// A HEAD answer ends with its header block whatever the body would have been, so its length is
// known: an HTTP/1.0 peer that asked for keep-alive keeps its connection, as on HTTP/1.1.
TEST_F(Conformance, Http10KeepAliveSurvivesHeadOfALargePage) {
  int fd = connectUnix(sock());
  ASSERT_GE(fd, 0);
  sendAll(fd, "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Response head = readResponse(fd, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Connection"), "keep-alive");
  EXPECT_FALSE(head.hasHeader("Content-Length"));
  EXPECT_FALSE(head.hasHeader("Transfer-Encoding"));
  EXPECT_TRUE(stillServes(fd));
  close(fd);
}

// "Up to 256 KiB" of an unread body is dropped so that the connection can be reused: a body of
// exactly that size leaves nothing behind, whether its length is declared or chunked.
TEST_F(Conformance, UnreadBodyOfExactly256KiBKeepsTheConnection) {
  const std::string body(256 << 10, 'b');
  char size[16];
  snprintf(size, sizeof size, "%zx", body.size());
  const std::string framings[] = {
      "Content-Length: 262144\r\n\r\n" + body,
      "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n",
  };
  for (const std::string& framing : framings) {
    SCOPED_TRACE(framing.substr(0, 30));
    int fd = connectUnix(sock());
    ASSERT_GE(fd, 0);
    std::thread sender([&] { sendAll(fd, "POST /health HTTP/1.1\r\nHost: x\r\n" + framing); });
    Response r = readResponse(fd);
    sender.join();
    EXPECT_EQ(r.body, "healthy");
    EXPECT_FALSE(r.hasHeader("Connection"));
    EXPECT_TRUE(stillServes(fd));
    close(fd);
  }
}

// Transfer-Encoding on HTTP/1.0 does not frame the body, yet a sender may have framed it so:
// whatever follows the head cannot be trusted as a next request, so the connection closes
// even when keep-alive was asked for.
TEST_F(Conformance, Http10TransferEncodingEndsTheConnection) {
  std::string got = testkit::exchange(sock(),
                                      "POST /health HTTP/1.0\r\nConnection: keep-alive\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n"
                                      "GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(got.find("HTTP/1.0 200 OK\r\n"), 0u) << got;
  EXPECT_EQ(got.find("Connection: keep-alive"), std::string::npos) << got;
  EXPECT_EQ(got.find("HTTP/", 1), std::string::npos) << "the bytes after the head were served";
}

// A peer that pipelines requests, reads none of the answers and leaves must not cost the
// service a descriptor for ever: the answers still waiting for it are dropped with the socket.
TEST_F(Conformance, PeerLeavingWithAnswersPendingReleasesItsSocket) {
  ASSERT_EQ(get(sock(), "/health").body, "healthy");
  testkit::Usage before = testkit::usage(service->proc.pid);
  ASSERT_GT(before.fds, 0u);
  before.threads = SIZE_MAX;  // descriptors only
  std::string burst;
  for (int i = 0; i < 1000; ++i) burst += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int round = 0; round < 8; ++round) {
    int fd = connectUnix(sock());
    ASSERT_GE(fd, 0);
    // Far more answer bytes than the socket buffers hold: the server is left with a backlog.
    for (int i = 0; i < 20; ++i)
      if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) break;
    std::this_thread::sleep_for(50ms);
    close(fd);
  }
  EXPECT_LE(testkit::settle(service->proc.pid, before).fds, before.fds);
  EXPECT_EQ(get(sock(), "/health").body, "healthy");
}

// The peer text of a client bound to `path` before connecting, as the request log writes it.
std::string peerLogged(Conformance& t, const std::string& path, std::string_view target,
                       std::string_view needle) {
  size_t mark = t.logMark();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << strerror(errno);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  strncpy(to.sun_path, t.sock().c_str(), sizeof to.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  sendAll(fd, "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  readAll(fd, 2000);
  close(fd);
  return t.logAfter(mark, needle);
}

// A peer may bind its socket to any name, line breaks included; like the method and the path,
// its text is written with control bytes escaped, in the request log and in a failure entry.
TEST_F(Conformance, PeerNamesCannotSplitLogLines) {
  TempDir dir;
  std::string path = dir / "a\nb\x1b.sock";
  std::string shown = dir / "a\\x0Ab\\x1B.sock";
  std::string log = peerLogged(*this, path, "/health", "GET /health ");
  EXPECT_NE(log.find(": GET /health " + shown + "\n"), std::string::npos) << log;

  std::string page = service->templates + "/vote.html";
  ASSERT_EQ(::rename(page.c_str(), (page + ".away").c_str()), 0);
  log = peerLogged(*this, dir / "c\nd.sock", "/", "http: panic serving ");
  ::rename((page + ".away").c_str(), page.c_str());
  EXPECT_NE(log.find(": GET / " + (dir / "c\\x0Ad.sock") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("http: panic serving " + (dir / "c\\x0Ad.sock") + ": open "),
            std::string::npos)
      << log;
}

// A peer that pipelines without pause keeps its socket readable for ever; the others served by
// the same thread must still get their turn. The service runs on one core here, so that every
// connection shares the one thread that reads them.
TEST(Fairness, AFloodingPeerDelaysNoOtherConnection) {
  Service service;
  testkit::onOneCore([&] { service.spawn(); });  // inherits the single core
  ASSERT_TRUE(service.proc.waitForErr("serving http..."));

  // Answered by the server itself, so the flood writes no log lines.
  std::string burst;
  for (int i = 0; i < 2000; ++i) burst += "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n";
  int flood = connectUnix(service.socket);
  ASSERT_GE(flood, 0);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop && ::send(flood, burst.data(), burst.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::thread reader([&] {
    char sink[1 << 16];
    while (!stop && ::recv(flood, sink, sizeof sink, 0) > 0) {
    }
  });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    int fd = connectUnix(service.socket);
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string body = readResponse(fd, false, 3000).body;
    close(fd);
    if (body != "healthy") {
      ADD_FAILURE() << "probe " << i << " starved";
      break;
    }
  }
  stop = true;
  shutdown(flood, SHUT_RDWR);
  writer.join();
  reader.join();
  close(flood);
}

}  // namespace
