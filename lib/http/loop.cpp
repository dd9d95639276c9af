#include "http/loop.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "http/threads.h"
#include "sys/sys.h"

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#endif

namespace http {

namespace {

// The thread sanitizer does not see that re-arming a socket orders everything before it with
// the thread that receives its next event; these tell it.
inline void epollReleased([[maybe_unused]] void* loop) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(loop);
#endif
}
inline void epollAcquired([[maybe_unused]] void* loop) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(loop);
#endif
}

void runLoop(Loop* loop) {
  watchThisThread(loop->stall);
  for (;;) {
    while (loop->next < loop->count) {
      epoll_event e = loop->events[loop->next++];
      if (!loop->calls.onEvent(*loop, e.data.ptr, e.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
        return;  // the loop went to another thread during an attempt
      loop->calls.afterEvent(*loop);
    }
    int wait = -1;
    if (loop->againNext < loop->againNow.size()) {
      if (!loop->calls.onAgain(*loop, loop->againNow[loop->againNext++])) return;
      loop->calls.afterEvent(*loop);
      // What arrived meanwhile comes before the next connection's turn: the turns of a round
      // add up, and a socket with a fresh event should wait for one of them at most.
      wait = 0;
      loop->calls.endBatch(*loop);
    } else {
      loop->calls.endBatch(*loop);  // which may queue turns of its own
      loop->againNow.clear();
      loop->againNext = 0;
      loop->againNow.swap(loop->again);
      if (!loop->againNow.empty()) wait = 0;  // turns to come: look for events, then serve both
    }
    int n = epollWait(loop->epoll, loop->events, maxEvents, wait);
    epollAcquired(loop);
    loop->count = std::max(n, 0);
    loop->next = 0;
  }
}

// Returns when the loop went to another thread (see takeOver); the kept thread is then free
// for other work.
void loopJob(void* arg) {
  runLoop(static_cast<Loop*>(arg));
}

void takeOverLoop(void* owner, KeptThread* next) {
  Loop* loop = static_cast<Loop*>(owner);
  loop->calls.takeOver(*loop, next);
}

}  // namespace

Loop* startLoop(const LoopCalls& calls, void* owner) {
  Loop* loop = new Loop;
  loop->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (loop->epoll < 0) throw std::runtime_error("epoll_create1: " + sys::systemErrorText(errno));
  loop->calls = calls;
  loop->owner = owner;
  loop->stall.takeOver = takeOverLoop;
  loop->stall.owner = loop;
  watchStalls(loop->stall);
  startKept(loopJob, loop);
  return loop;
}

void continueOnNewThread(Loop& loop, KeptThread* next) {
  runOn(next, loopJob, &loop);
}

size_t loopCount() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

// Sockets a loop owns are watched edge-triggered, so serving a request costs no epoll call. A
// socket handed to a worker leaves the loop's set altogether (no event, not even a hang-up,
// can then reach the loop) and comes back with an add, which reports it at once if readable.
void watch(Loop& loop, int fd, void* data, std::atomic<uint32_t>& handoff, Watch op, bool wantOut) {
  handoff.fetch_add(1, std::memory_order_release);
  epoll_event ev{};
  ev.events = (wantOut ? EPOLLIN | EPOLLOUT : EPOLLIN) | EPOLLET | EPOLLRDHUP;
  ev.data.ptr = data;
  epoll_ctl(loop.epoll, op == Watch::add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
  epollReleased(&loop);
}

void again(Loop& loop, void* data) {
  loop.again.push_back(data);
}

void unwatch(Loop& loop, int fd) {
  epoll_ctl(loop.epoll, EPOLL_CTL_DEL, fd, nullptr);
}

}  // namespace http
