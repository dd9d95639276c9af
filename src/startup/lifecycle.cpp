#include "startup/lifecycle.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<bool> endingClaimed{false};

// Whether a process listens on the socket at `path`: a stale socket file refuses the
// connection. Taking over a live one would leave its service unreachable, and that service's
// own stop would later remove the new socket file.
bool acceptsConnections(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Non-blocking, so that a listener with a full queue answers EAGAIN instead of holding us.
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  bool live = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return live;
}

[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

}  // namespace

void raiseOpenFilesLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void removeStaleSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode)) {
    if (!acceptsConnections(path)) (void)::unlink(path.c_str());
  } else if (S_ISDIR(st.st_mode)) {
    (void)::rmdir(path.c_str());  // fails, as it should, unless the directory is empty
  }
}

std::unique_ptr<http::Listener> listenPrivate(const std::string& path) {
  // umask is process-wide; this runs before any other thread exists, so nothing else creates
  // a file under the narrowed mask.
  mode_t saved = ::umask(0077);
  try {
    auto listener = http::listenUnix(path);
    ::umask(saved);
    return listener;
  } catch (...) {
    ::umask(saved);
    throw;
  }
}

bool claimEnding() {
  return !endingClaimed.exchange(true);
}

void yieldToStop() {
  // SIGINT and SIGTERM are blocked in this thread, so one that the watcher has not taken yet
  // shows as pending here.
  sigset_t pending;
  sigemptyset(&pending);
  (void)::sigpending(&pending);
  if (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1) waitForTheEnd();
  if (!claimEnding()) waitForTheEnd();
}
