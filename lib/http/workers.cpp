#include "http/workers.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "http/stall.h"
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

// The monitor's look at the pool (watchAlso): true while workers are out.
bool lookAtWorkers(void* arg) {
  Workers& p = *static_cast<Workers*>(arg);
  size_t spawn = 0;
  {
    std::lock_guard guard(p.lock);
    if (p.runners == 0 && p.queue.empty()) {
      p.watched = false;
      return false;
    }
    if (!p.watched) {  // the first look only marks where the queue stands
      p.watched = true;
      p.seen = p.taken;
      p.step = 1;
      return true;
    }
    // A core taken away by other processes also looks like a stall; growing by doubling
    // steps keeps such false alarms cheap, while a real one is met within a few looks.
    size_t coming = p.grants + p.starting;
    if (!p.queue.empty() && p.taken == p.seen && p.queue.size() > coming) {
      size_t wanted = std::min(p.step, p.queue.size() - coming);
      for (size_t i = 0; i < wanted; ++i) spawn += grantRunner(p);
      p.step *= 2;
    } else if (p.taken != p.seen) {
      p.step = 1;
    }
    p.seen = p.taken;
  }
  for (size_t i = 0; i < spawn; ++i) startWorker(p);
  return true;
}

}  // namespace

void watchWorkers(Workers& w) {
  watchAlso(lookAtWorkers, &w);
}

void submit(Workers& p, void* job) {
  bool spawn = false, wake = false;
  {
    std::lock_guard guard(p.lock);
    p.queue.push_back(job);
    if (p.runners < p.cores) {
      wake = p.runners == 0;
      spawn = grantRunner(p);
    }
  }
  if (wake) wakeMonitor();  // without the pool's lock, which its look takes
  if (spawn) startWorker(p);
}

}  // namespace http
