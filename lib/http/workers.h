// The worker threads: run jobs that may block, off the event loops, on kept threads below the
// loops' priority (threads.h). A job is an opaque pointer that the workers pass to their
// `serve` function and never look into.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

namespace http {

// About as many workers run at once as there are loops (cores): a request handed over while
// they are all busy waits in the queue for the next of them to finish, which costs no wake-up
// and no thread switch. A worker that blocks (a draw waiting on a locked database) must not hold
// the queue up, so the stall watch's monitor (stall.h) looks at the pool every millisecond while
// workers are out: when nothing was taken from a waiting queue since its last look, it sets a
// worker going for every queued request, growing the pool as needed.
struct Workers {
  std::mutex lock;
  std::condition_variable wake;        // sleeping workers wait here for a grant
  void (*serve)(void* job) = nullptr;  // what a worker does with a job
  std::deque<void*> queue;             // jobs not yet taken
  size_t runners = 0;                  // workers awake, or granted and about to wake
  size_t sleeping = 0;                 // workers waiting for a grant
  size_t grants = 0;                   // wake-ups granted and not yet taken by a sleeper
  size_t starting = 0;                 // threads granted and not yet running
  size_t cores = 1;                    // workers that run at once without the watchdog's help
  uint64_t taken = 0;  // requests taken from the queue so far: the monitor's sign of progress
  // The monitor's, under `lock`: `taken` at its last look, the workers its next stalled look
  // adds (doubling while the stall lasts), and whether it looks at all (workers are out).
  uint64_t seen = 0;
  size_t step = 1;
  bool watched = false;
};

// Has the monitor look at the pool from now on; `w` must live until the process ends (as must
// the workers, which nothing joins). `w.serve` is set before.
void watchWorkers(Workers& w);

// Queues a job for a worker, setting one going when fewer than `cores` run. Any thread.
void submit(Workers& w, void* job);

}  // namespace http
