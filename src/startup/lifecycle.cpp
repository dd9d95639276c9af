#include "startup/lifecycle.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "sys/sys.h"

namespace {

// Taking a stop signal and claiming the ending are one step under this lock, for the watcher and
// the main task alike: a signal taken by one side is never invisible to the other.
std::mutex endingLock;
bool endingClaimed = false;  // guarded by endingLock
int signalFd = -1;           // non-blocking; set once before the watcher starts
void (*stopInOrder)(int signalNumber) = nullptr;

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

// One stop signal from the descriptor without waiting, or 0 when none has arrived. Under
// endingLock.
int takeSignal() {
  signalfd_siginfo info;
  for (;;) {
    ssize_t n = ::read(signalFd, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

// The watcher waits for readiness without taking the signal, so that the taking happens under
// the lock.
[[noreturn]] void watchSignals() {
  for (;;) {
    pollfd ready{signalFd, POLLIN, 0};
    if (::poll(&ready, 1, -1) <= 0) continue;
    int sig = 0;
    {
      std::lock_guard guard(endingLock);
      if (endingClaimed) break;  // the main task is ending the process
      sig = takeSignal();
      if (sig) endingClaimed = true;
    }
    if (sig) stopInOrder(sig);
  }
  waitForTheEnd();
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

void startSignalWatcher(void (*stop)(int signalNumber)) {
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signalFd = ::signalfd(-1, &stopSignals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signalFd < 0) throw std::runtime_error("signalfd: " + sys::systemErrorText(errno));
  stopInOrder = stop;
  std::thread watcher(watchSignals);
  pthread_setname_np(watcher.native_handle(), "signals");
  watcher.detach();
}

void yieldToStop() {
  bool watcherStops = false;
  int sig = 0;
  {
    std::lock_guard guard(endingLock);
    watcherStops = endingClaimed;
    if (!watcherStops) sig = takeSignal();
    endingClaimed = true;
  }
  if (watcherStops) waitForTheEnd();
  if (sig) stopInOrder(sig);
}
