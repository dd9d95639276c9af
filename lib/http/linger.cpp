/*
 * One detached thread sleeps until the front entry of a shared queue falls due, then closes its
 * descriptor.
 */
#include "http/linger.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sys/sys.h"

namespace http {

namespace {

void* lingererMain(void* arg) {
  Lingerer& l = *static_cast<Lingerer*>(arg);
  std::unique_lock g(l.lock);
  for (;;) {
    l.wake.wait(g, [&] { return !l.queue.empty(); });
    auto [when, fd] = l.queue.front();
    if (std::chrono::steady_clock::now() < when) {
      // This can wake early, on a notify for instance, so the loop checks the clock again.
      l.wake.wait_until(g, when);
      continue;
    }
    l.queue.pop_front();
    ::close(fd);
  }
}

}  // namespace

void startLingerer(Lingerer& l) {
  try {
    sys::startDetached(lingererMain, &l);
  } catch (const std::exception&) {
    // Serving goes on without this thread.
  }
}

void lingerClose(Lingerer& l, int fd) {
  ::shutdown(fd, SHUT_WR);
  std::lock_guard guard(l.lock);
  // Reading the clock under the lock and adding a fixed delay keeps the queue in due order, so the
  // thread need only look at the front.
  l.queue.emplace_back(std::chrono::steady_clock::now() + std::chrono::milliseconds(500), fd);
  l.wake.notify_one();
}

}  // namespace http
