// Unix-domain listening sockets.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "http/http.h"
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

}  // namespace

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

}  // namespace http
