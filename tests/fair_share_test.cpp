// A connection's share of its loop. A peer that pipelines many requests is served a turn at a
// time among the loop's other sockets, as a task of its own would be, and a peer that sends
// requests without reading their answers stops being served once its socket is full, as a
// blocking writer would stop: its requests wait in the socket, not as answers in memory.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace {

using namespace std::chrono_literals;

// Generous: only a hang should ever reach it, in a sanitizer build on a busy machine too.
constexpr int kAnswerMs = 60000;

// An abstract name of this test process's own: the names are shared by every process here.
std::string ownName(const std::string& name) {
  return name + "-" + std::to_string(getpid());
}

// A connection from a socket bound to the abstract name `name`, so that its log lines end in
// "@name" and tell it from the other peers.
int connectNamed(const std::string& path, const std::string& name) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un self{};
  self.sun_family = AF_UNIX;
  memcpy(self.sun_path + 1, name.data(), name.size());
  socklen_t selfLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  sockaddr_un server{};
  server.sun_family = AF_UNIX;
  strncpy(server.sun_path, path.c_str(), sizeof server.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&self), selfLen) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The position of each log line with `message`, in the order they were written.
std::vector<size_t> linesWith(const std::string& log, const std::string& message) {
  std::vector<size_t> at;
  std::vector<std::string> all = testkit::lines(log);
  for (size_t i = 0; i < all.size(); ++i)
    if (testkit::isLogLine(all[i], "*", message)) at.push_back(i);
  return at;
}

// One peer pipelines a long run of requests in one write and reads their answers as they come;
// once its first answer is in, a probe asks for /health on the same loop. The probe's line is
// written before the pipeliner's last: the pipeliner does not keep the loop to itself for all
// it sent.
TEST(FairShare, PipelinedRequestsShareTheLoop) {
  struct Case {
    std::string name;
    std::string request;
    std::string line;  // the message of the request's log line, without the peer
  } cases[] = {
      {"health probes", "GET /health HTTP/1.1\r\nHost: x\r\n\r\n", "GET /health"},
      {"pages", "GET /?contestant=p HTTP/1.1\r\nHost: x\r\n\r\n", "GET /"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Service s;
    testkit::onOneCore([&] { s.start(); });  // a single loop serves both peers
    int probe = connectNamed(s.socket, ownName("probe"));
    int piper = connectNamed(s.socket, ownName("piper"));
    ASSERT_GE(probe, 0);
    ASSERT_GE(piper, 0);
    // Less than the loop reads at once, so that all of it is there when it reads.
    const size_t count = (48 << 10) / c.request.size();
    std::string all;
    for (size_t i = 0; i < count; ++i) all += c.request;

    std::vector<int> statuses;
    testkit::Response first;
    testkit::sendAll(piper, all);
    first = testkit::readResponse(piper, false, kAnswerMs);
    statuses.push_back(first.status);
    std::thread reader([&] {
      for (size_t i = 1; i < count; ++i) {
        testkit::Response r = testkit::readResponse(piper, false, kAnswerMs);
        statuses.push_back(r.status);
        if (r.status == 0) return;
      }
    });
    testkit::sendAll(probe, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    testkit::Response h = testkit::readResponse(probe, false, kAnswerMs);
    reader.join();
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.body, "healthy");
    ASSERT_EQ(statuses.size(), count);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), static_cast<long>(count));
    close(probe);
    close(piper);

    std::string log = s.log();
    std::vector<size_t> piped = linesWith(log, c.line + " @" + ownName("piper"));
    std::vector<size_t> probed = linesWith(log, "GET /health @" + ownName("probe"));
    ASSERT_EQ(piped.size(), count) << log.substr(0, 2000);
    ASSERT_EQ(probed.size(), 1u);
    size_t before =
        std::count_if(piped.begin(), piped.end(), [&](size_t at) { return at < probed[0]; });
    EXPECT_LT(before, count) << "every pipelined request ran before the probe";
    EXPECT_EQ(log.find("http: panic"), std::string::npos);
  }
}

// How many bytes the service's side of a connection takes before its sends would wait.
size_t socketBuffer() {
  return std::stoul(testkit::readFile("/proc/sys/net/core/wmem_default"));
}

// A peer pipelines pages whose answers are larger than a socket buffer holds in a few, and
// reads nothing: the pages that run are the few a writer that blocks on a full socket would
// have run, not all that were sent. Once the peer reads, every page answers in full and logs
// its line once.
TEST(FairShare, APeerThatReadsNothingHoldsItsRequestsBack) {
  struct Case {
    std::string name;
    size_t pageBytes;  // of each answer
    size_t pages;
  } cases[] = {
      {"100 KB pages", 100 << 10, 40},
      {"pages of 20 KB", 20 << 10, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::Service s;
    testkit::writeFile(s.templates + "/vote.html",
                       std::string(c.pageBytes, 'x') + "{{range .}}<p>{{.Name}}</p>{{end}}");
    s.start();
    int piper = connectNamed(s.socket, ownName("piper"));
    ASSERT_GE(piper, 0);
    std::string all;
    for (size_t i = 0; i < c.pages; ++i) all += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::thread writer([&] { testkit::sendAll(piper, all); });  // may fill the socket too
    // The service answers others meanwhile; then the pipeliner's count of lines stands still.
    EXPECT_EQ(testkit::get(s.socket, "/health").body, "healthy");
    size_t ran = 0;
    auto quietSince = std::chrono::steady_clock::now();
    auto bound = quietSince + std::chrono::milliseconds(kAnswerMs * testkit::timeScale());
    while (std::chrono::steady_clock::now() - quietSince < 500ms * testkit::timeScale() &&
           std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(20ms);
      size_t now = linesWith(s.log(), "GET / @" + ownName("piper")).size();
      if (now != ran) quietSince = std::chrono::steady_clock::now();
      ran = now;
    }
    // Those whose answers the socket took whole, the one whose answer it took in part, and
    // the others of the loop's turn that one was in (a turn's answers stop past 64 KiB).
    size_t blockingWriter = socketBuffer() / c.pageBytes + 2;
    size_t turn = (64 << 10) / c.pageBytes + 1;
    EXPECT_GE(ran, 1u);
    EXPECT_LE(ran, blockingWriter + turn) << "pages run for a peer that reads nothing";

    for (size_t i = 0; i < c.pages; ++i) {
      testkit::Response r = testkit::readResponse(piper, false, kAnswerMs);
      ASSERT_EQ(r.status, 200) << i;
      ASSERT_EQ(r.body.size(), c.pageBytes + std::string("<p>apple</p><p>pear</p>").size()) << i;
    }
    writer.join();
    close(piper);
    EXPECT_EQ(linesWith(s.log(), "GET / @" + ownName("piper")).size(), c.pages);
    EXPECT_EQ(s.log().find("http: panic"), std::string::npos);
  }
}

}  // namespace
