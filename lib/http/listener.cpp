// Unix-domain listening sockets: making one, the accept loop on it (serve) and its close.
#include "http/listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "http/http.h"
#include "http/server.h"
#include "log/log.h"
#include "sys/sys.h"

namespace http {

namespace {

// The kernel's ceiling for a listen queue; it trims larger requests anyway, so asking for it
// gives the largest queue the system allows.
int maxBacklog() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  long n = 0;
  if (f >> n && n > 0) return n > 0x7fffffff ? 0x7fffffff : static_cast<int>(n);
  return 128;
}

[[noreturn]] void fail(const std::string& path, const char* call, int err) {
  throw std::runtime_error("listen unix " + path + ": " + call + ": " + sys::systemErrorText(err));
}

bool passingAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == EAGAIN || err == EWOULDBLOCK ||
         err == ETIMEDOUT || err == ECONNRESET || err == ECONNABORTED;
}

}  // namespace

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  return previous.count() ? std::min(previous * 2, milliseconds(1000)) : milliseconds(5);
}

std::string formatDelay(std::chrono::milliseconds d) {
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string peerText(const sockaddr_un& addr) {
  const char* p = addr.sun_path;
  size_t max = sizeof addr.sun_path;
  std::string text;
  size_t i = 0;
  if (p[0] == 0) {
    text.push_back('@');  // not text = "@", which a false -Wrestrict warning meets
    i = 1;
  }
  while (i < max && p[i] != 0) text.push_back(p[i++]);
  return text;
}

std::unique_ptr<Listener> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The name must fit with its terminating zero byte.
  if (path.size() >= sizeof addr.sun_path) fail(path, "bind", EINVAL);
  memcpy(addr.sun_path, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(path, "socket", errno);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
    int err = errno;
    ::close(fd);
    fail(path, "bind", err);
  }
  if (::listen(fd, maxBacklog()) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    fail(path, "listen", err);
  }
  auto l = std::make_unique<Listener>();
  l->fd = fd;
  l->path = path;
  return l;
}

void closeListener(Listener& l) {
  if (l.closed.exchange(true)) return;
  // The file goes first: the accept loop that the shutdown wakes may end the process before
  // this thread runs again. A thread blocked in accept (or polling the socket) wakes with an
  // error once reading is shut down; closing alone would leave it waiting.
  ::unlink(l.path.c_str());
  ::shutdown(l.fd, SHUT_RDWR);
  ::close(l.fd);
}

void serve(Listener& l, const Router& router) {
  static std::atomic<bool> served{false};
  if (served.exchange(true)) throw std::logic_error("http: serve runs once per process");
  Server& server = *startServer(router);
  std::chrono::milliseconds delay{0};
  for (;;) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    int fd =
        ::accept4(l.fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (l.closed.load()) return;
      if (err == EINTR) continue;  // a signal for another task: nothing failed
      if (!passingAcceptError(err)) return;
      delay = nextAcceptDelay(delay);
      logPrint("http: Accept error: accept unix " + l.path +
               ": accept4: " + sys::systemErrorText(err) + "; retrying in " + formatDelay(delay));
      std::this_thread::sleep_for(delay);
      continue;
    }
    delay = std::chrono::milliseconds(0);
    admit(server, fd, l, peerText(addr));
  }
}

}  // namespace http
