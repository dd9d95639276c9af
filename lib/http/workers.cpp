#include "http/workers.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "http/threads.h"
#include "sys/sys.h"

namespace http {

namespace {

// Runs on a kept thread below the loops' priority; returns when idle long enough, which frees
// the thread for other work.
void workerMain(void* arg) {
  Workers& p = *static_cast<Workers*>(arg);
  std::unique_lock guard(p.lock);
  --p.starting;
  for (;;) {
    if (!p.queue.empty()) {
      void* job = p.queue.front();
      p.queue.pop_front();
      ++p.taken;
      guard.unlock();
      p.serve(job);
      guard.lock();
      continue;
    }
    --p.runners;
    ++p.sleeping;
    bool granted = p.wake.wait_for(guard, std::chrono::seconds(5), [&] { return p.grants > 0; });
    --p.sleeping;
    if (!granted) return;  // idle long enough: the pool shrinks
    --p.grants;            // the granter counted this worker among the runners
  }
}

void startWorker(Workers& p) {
  try {
    runBelowLoops(workerMain, &p);
  } catch (const std::bad_alloc&) {
    // Without another worker the queue is served as soon as any worker is free.
    std::lock_guard guard(p.lock);
    --p.runners;
    --p.starting;
  }
}

// Sets one more worker going: a sleeping one if there is one, else a new thread (counted now,
// started by the caller after unlocking). Under the pool's lock.
bool grantRunner(Workers& p) {
  ++p.runners;
  if (p.sleeping > p.grants) {
    ++p.grants;
    p.wake.notify_one();
    return false;
  }
  ++p.starting;
  return true;
}

void* watchdogMain(void* arg) {
  Workers& p = *static_cast<Workers*>(arg);
  std::unique_lock guard(p.lock);
  uint64_t seen = p.taken;
  size_t step = 1;  // workers added at the next stalled look: doubles while the stall lasts
  for (;;) {
    if (p.runners == 0 && p.queue.empty()) {
      p.watching.wait(guard);
      seen = p.taken;
      step = 1;
      continue;
    }
    p.watching.wait_for(guard, std::chrono::milliseconds(1));
    size_t spawn = 0;
    // A core taken away by other processes also looks like a stall; growing by doubling
    // steps keeps such false alarms cheap, while a real one is met within a few looks.
    size_t coming = p.grants + p.starting;
    if (!p.queue.empty() && p.taken == seen && p.queue.size() > coming) {
      size_t wanted = std::min(step, p.queue.size() - coming);
      for (size_t i = 0; i < wanted; ++i) spawn += grantRunner(p);
      step *= 2;
    } else if (p.taken != seen) {
      step = 1;
    }
    seen = p.taken;
    if (spawn) {
      guard.unlock();
      for (size_t i = 0; i < spawn; ++i) startWorker(p);
      guard.lock();
    }
  }
}

}  // namespace

void startWatchdog(Workers& w) {
  try {
    sys::startDetached(watchdogMain, &w);
  } catch (const std::exception&) {
    // Serving goes on without this thread.
  }
}

void submit(Workers& p, void* job) {
  bool spawn = false;
  {
    std::lock_guard guard(p.lock);
    p.queue.push_back(job);
    if (p.runners < p.cores) {
      if (p.runners == 0) p.watching.notify_one();
      spawn = grantRunner(p);
    }
  }
  if (spawn) startWorker(p);
}

}  // namespace http
