#include "http/stall.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "sys/sys.h"

namespace http {

namespace {

constexpr auto lookEvery = std::chrono::milliseconds(1);
// Profiles under valgrind, which runs code some fifty times slower, raise it at build time so
// that they measure the path that pages take natively.
#ifndef PB_STALL_BUDGET_NS
#define PB_STALL_BUDGET_NS 500000
#endif
constexpr int64_t cpuBudgetNs = PB_STALL_BUDGET_NS;
constexpr int64_t waitBudgetNs = 5000000;
constexpr int quietLooks = 100;  // then the monitor sleeps until the next attempt

struct Monitor {
  std::mutex lock;
  std::condition_variable wake;
  std::vector<StallWatch*> watches;  // only grows
  std::atomic<bool> asleep{false};
  bool started = false;
};

// The time of a clock in nanoseconds (a thread's CPU clock, or the monotonic one).
int64_t cpuNs(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return 0;
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Whether the thread waits (for a lock, a peer, the disk) rather than runs or waits for a core.
bool waiting(pid_t thread) {
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(thread));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = 0;
  const char* end = strrchr(text, ')');  // the name before it may hold anything
  return end && end[1] == ' ' && (end[2] == 'S' || end[2] == 'D');
}

// Takes the attempt of state `s` when that is still the state and a spare kept thread is ready
// to go on with the loop; under `handover`. Without a spare the attempt stays where it is, and
// nothing waits for a thread to start. The attempt's thread goes below the loops only once the
// spare has the loop: at the lowest priority it would wait for a core behind everything else
// while the loop has no thread.
bool take(StallWatch& w, uint32_t s) {
  KeptThread* next = claimSpare();
  if (!next) return false;
  if (!w.state.compare_exchange_strong(s, s | 2, std::memory_order_acq_rel)) {
    unclaim(next);
    return false;
  }
  pid_t thread = w.thread.load(std::memory_order_relaxed);
  w.takeOver(w.owner, next);
  lowerPriority(thread);
  return true;
}

Monitor& monitor() {
  static Monitor* m = new Monitor;
  return *m;
}

void* monitorMain(void*) {
  Monitor& m = monitor();
  std::unique_lock guard(m.lock);
  int quiet = 0;
  for (;;) {
    bool active = false;
    for (StallWatch* w : m.watches) {
      uint32_t s = w->state.load(std::memory_order_acquire);
      bool running = (s & 3) == 1;
      if (s != w->seen) {
        active = true;
        if (running) {
          w->cpuSeen = cpuNs(w->clock.load(std::memory_order_relaxed));
          w->wallSeen = cpuNs(CLOCK_MONOTONIC);
        }
      } else if (running &&
                 (cpuNs(w->clock.load(std::memory_order_relaxed)) - w->cpuSeen >= cpuBudgetNs ||
                  (cpuNs(CLOCK_MONOTONIC) - w->wallSeen >= waitBudgetNs &&
                   waiting(w->thread.load(std::memory_order_relaxed))))) {
        std::lock_guard hold(w->handover);
        take(*w, s);
      }
      w->seen = s;
    }
    quiet = active ? 0 : quiet + 1;
    if (quiet >= quietLooks) {
      m.asleep.store(true);
      // An attempt that began before the flag was seen is caught by this second look.
      bool moved = false;
      for (StallWatch* w : m.watches) moved |= w->state.load() != w->seen;
      if (!moved) m.wake.wait(guard, [&] { return !m.asleep.load(); });
      m.asleep.store(false);
      quiet = 0;
      continue;
    }
    m.wake.wait_for(guard, lookEvery);
  }
  return nullptr;
}

// Under the monitor's lock.
void startOnce(Monitor& m) {
  if (m.started) return;
  m.started = true;
  try {
    sys::startDetached(monitorMain, nullptr);
  } catch (const std::exception&) {
    // Serving goes on without this thread.
  }
}

}  // namespace

void watchStalls(StallWatch& watch) {
  Monitor& m = monitor();
  std::lock_guard guard(m.lock);
  m.watches.push_back(&watch);
  startOnce(m);
}

void wakeMonitor() {
  Monitor& m = monitor();
  if (!m.asleep.load(std::memory_order_seq_cst)) return;
  std::lock_guard guard(m.lock);
  m.asleep.store(false);
  m.wake.notify_one();
}

void watchThisThread(StallWatch& watch) {
  // Read by the monitor only once it sees an attempt of this thread, which comes later.
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
  pthread_getcpuclockid(pthread_self(), &clock);
  watch.clock.store(clock, std::memory_order_relaxed);
  watch.thread.store(gettid(), std::memory_order_relaxed);
}

uint32_t beginAttempt(StallWatch& watch) {
  uint32_t s = watch.state.load(std::memory_order_relaxed);
  uint32_t mark = (s & ~3u) + 5;  // the next number, running
  watch.state.store(mark, std::memory_order_seq_cst);
  wakeMonitor();
  return mark;
}

bool takeAttempt(StallWatch& watch) {
  uint32_t s = watch.state.load(std::memory_order_relaxed);
  return (s & 3) == 1 && take(watch, s);
}

bool attemptRanLong(StallWatch& watch) {
  // The attempt this thread timed last and its CPU time then: the thread's own, since the loop
  // it runs may go on on another thread meanwhile.
  thread_local const StallWatch* timed = nullptr;
  thread_local uint32_t timedMark = 0;
  thread_local int64_t timedFrom = 0;
  uint32_t s = watch.state.load(std::memory_order_relaxed);
  int64_t now = cpuNs(CLOCK_THREAD_CPUTIME_ID);
  if (timed != &watch || timedMark != s) {
    timed = &watch;
    timedMark = s;
    timedFrom = now;
    return false;
  }
  return now - timedFrom >= cpuBudgetNs;
}

bool endAttempt(StallWatch& watch, uint32_t mark) {
  if (watch.state.compare_exchange_strong(mark, mark & ~1u, std::memory_order_acq_rel)) return true;
  std::lock_guard wait(watch.handover);  // until the monitor has handed the loop over
  return false;
}

}  // namespace http
