// The stall watch: bounds how long an event loop's thread may spend on one attempt (a page run
// on the loop). A monitor thread looks at every watched loop every millisecond; an attempt that
// it finds still running at a later look is taken from its thread when that thread has used
// half a millisecond of CPU time since the attempt was first seen, or, 5 ms after that, waits
// (for a lock, a peer, the disk; a brief wait for a busy mutex is no reason). A thread that is
// only descheduled keeps its attempt. The loop is then served by a spare kept thread
// (threads.h), while the old one, now below the loops' priority so that the loops come first,
// finishes the attempt as a worker. With no spare ready (none could be started) the attempt
// stays where it is until one is. The attempt is never interrupted: a template that runs long
// cannot be stopped from outside, only moved.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <mutex>

#include "http/threads.h"

namespace http {

struct StallWatch {
  // Bit 0: an attempt is running; bit 1: it was taken; the rest counts attempts.
  std::atomic<uint32_t> state{0};
  // Run by the monitor once it has won an attempt: `next` is a spare for the loop to go on on.
  void (*takeOver)(void* owner, KeptThread* next) = nullptr;
  void* owner = nullptr;
  // Held by the monitor from before it takes an attempt until the loop's new thread runs, so
  // that the old thread, which waits for it, finds everything handed over.
  std::mutex handover;
  clockid_t clock = CLOCK_THREAD_CPUTIME_ID;  // the CPU clock of the thread that runs the loop
  pid_t thread = 0;                           // and its id
  uint32_t seen = 0;                          // the monitor's: the state at its last look
  int64_t cpuSeen = 0;                        // and the thread's CPU time when it first saw it
  int64_t wallSeen = 0;                       // and the time
};

// Adds a watch for good. Any thread; the monitor starts with the first watch.
void watchStalls(StallWatch& watch);

// Makes the calling thread the one whose attempts the watch times; before its first attempt.
void watchThisThread(StallWatch& watch);

// Marks the start of an attempt on the watch's loop thread; returns its mark. That thread only.
uint32_t beginAttempt(StallWatch& watch);

// Marks the end of the attempt of that mark: true when the thread still runs its loop, false
// when the monitor took the attempt (then another thread runs the loop, may already have begun
// attempts of its own, and this one must never touch the loop again).
bool endAttempt(StallWatch& watch, uint32_t mark);

}  // namespace http
