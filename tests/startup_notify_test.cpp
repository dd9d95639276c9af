// The readiness notice to systemd: one "READY=1" datagram on $NOTIFY_SOCKET once serving begins,
// and no trace of it in the log or the behaviour, with or without a notify socket.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testkit.h"

namespace {

using testkit::Service;

// Bounds a hang only; generous for sanitizer builds on a busy machine.
constexpr int hangLimitMs = 30000;

// A datagram socket bound in a scratch folder, as systemd's notify socket is.
struct NotifySocket {
  testkit::TempDir dir;
  std::string path = dir / "notify";
  int fd = -1;

  NotifySocket() {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path.copy(a.sun_path, sizeof a.sun_path - 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      ADD_FAILURE() << "cannot bind " << path;
  }
  ~NotifySocket() { close(fd); }

  // The next datagram into `text`; false when none came within `timeoutMs`.
  bool receive(std::string& text, int timeoutMs) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) != 1) return false;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) return false;
    text.assign(buffer, static_cast<size_t>(n));
    return true;
  }
};

// The messages of the log without their date, time and source position.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  for (auto& line : testkit::lines(log)) {
    // "YYYY/MM/DD HH:MM:SS " and, from the second line on, "FILE:LINE: ".
    std::string rest = line.size() > 20 ? line.substr(20) : line;
    if (!out.empty()) {
      size_t at = rest.find(": ");
      if (at != std::string::npos) rest = rest.substr(at + 2);
    }
    out.push_back(rest);
  }
  return out;
}

// An answer's bytes without its Date header, the one part that differs from second to second.
std::string undated(std::string raw) {
  size_t at = raw.find("\r\nDate: ");
  if (at != std::string::npos) raw.erase(at, raw.find("\r\n", at + 2) - at);
  return raw;
}

testkit::ProcOptions notifyingTo(const std::string& path) {
  testkit::ProcOptions options;
  options.env = {"NOTIFY_SOCKET=" + path};
  return options;
}

// The tests decide themselves whether the service sees a notify socket, whatever runs them.
struct Notify : ::testing::Test {
  void SetUp() override { unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(Notify, ReadyComesOnceAndOnlyAfterServingBegins) {
  NotifySocket notify;
  Service s;
  s.spawn({}, notifyingTo(notify.path));
  std::string text;
  ASSERT_TRUE(notify.receive(text, hangLimitMs)) << s.log();
  EXPECT_EQ(text, "READY=1");
  // The notice follows the line; by then the socket takes connections.
  EXPECT_NE(s.log().find("serving http...\n"), std::string::npos) << s.log();
  EXPECT_EQ(testkit::get(s.socket, "/health").body, "healthy");
  EXPECT_FALSE(notify.receive(text, 200)) << "a second notice: " << text;
  s.proc.kill(SIGTERM);
  EXPECT_EQ(s.proc.wait(), 0);
}

TEST_F(Notify, StartThatFailsSendsNoReadiness) {
  // Failures before serving, early (the database) and late (the access-list step).
  struct Case {
    const char* what;
    std::vector<std::string> extra;
  } cases[] = {
      {"database folder missing", {"--database-path", "/nonexistent/pairbooth.db"}},
      {"setfacl refuses", {"--users", "no-such-user-pairbooth"}},
  };
  for (auto& c : cases) {
    NotifySocket notify;
    Service s;
    s.spawn(c.extra, notifyingTo(notify.path));
    EXPECT_EQ(s.proc.wait(), 2) << c.what << "\n" << s.log();
    std::string text;
    EXPECT_FALSE(notify.receive(text, 0)) << c.what << ": " << text;
  }
}

TEST_F(Notify, LogAndAnswersAreTheSameWithOrWithoutNotifySocket) {
  // The service with no notify socket is the reference; a notify socket that works, or one
  // that nobody listens on, must change nothing that an operator or a peer sees.
  Service plain;
  plain.start();
  std::string health = undated(testkit::get(plain.socket, "/health").raw);
  ASSERT_TRUE(plain.proc.waitForErr("GET /health @\n"));
  std::vector<std::string> reference = messages(plain.log());

  NotifySocket listening;
  testkit::TempDir nowhere;
  struct Case {
    const char* what;
    std::string notifySocket;
  } cases[] = {{"a listening notify socket", listening.path},
               {"a notify socket that does not exist", nowhere / "gone"}};
  for (auto& c : cases) {
    Service s;
    s.start({}, notifyingTo(c.notifySocket));
    EXPECT_EQ(undated(testkit::get(s.socket, "/health").raw), health) << c.what;
    ASSERT_TRUE(s.proc.waitForErr("GET /health @\n")) << s.log();
    // The scratch folders differ; nothing else in the messages may.
    std::vector<std::string> got = messages(s.log());
    for (auto& m : got) {
      for (size_t at = m.find(s.dir.path); at != std::string::npos; at = m.find(s.dir.path))
        m.replace(at, s.dir.path.size(), plain.dir.path);
    }
    EXPECT_EQ(got, reference) << c.what << "\n" << s.log();
    s.proc.kill(SIGTERM);
    EXPECT_EQ(s.proc.wait(), 0) << c.what;
  }
}

}  // namespace
