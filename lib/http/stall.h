// The stall watch: bounds how long an event loop's thread may spend on one attempt (a page run
// on the loop). A monitor thread looks at every watched loop every millisecond. An attempt
// that it finds still running at a later look is taken from its thread when that thread has used
// half a millisecond of CPU time since the attempt was first seen, or when, 5 ms after that, it
// waits (for a lock, a peer, the disk; a brief wait for a busy mutex is no reason); a thread that
// is only descheduled keeps its attempt. The attempt's own thread may also give it up (takeAttempt)
// when it must wait, or when it finds at one of its turn points that it used the CPU budget
// (attemptRanLong): under a burst of long pages the loops keep every core busy, the monitor at
// their priority then looks every few milliseconds rather than every one, and each page it
// left running on a loop held up every connection queued behind it there. Either way the taker
// claims a spare kept thread (threads.h) and runs the owner's takeOver: the loop goes on on the
// spare, while the old thread, now below the loops' priority so that the loops come first, goes
// on with the attempt. With no spare ready (none could be started) the attempt stays where it
// is. The attempt is never interrupted: a template that runs long cannot be stopped from
// outside, only moved.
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
  // Run by the taker once it has won an attempt: `next` is a spare for the loop to go on on.
  void (*takeOver)(void* owner, KeptThread* next) = nullptr;
  void* owner = nullptr;
  // Held by whoever takes an attempt (the monitor, or the attempt's own thread through
  // takeAttempt) from before it takes it until the loop's new thread runs, so that the old
  // thread, which waits for it, finds everything handed over. The loop's thread holds it while
  // it adds to what the owner hands over, so that the taker sees that whole. Recursive: the
  // attempt's thread may take its own attempt while it holds it.
  std::recursive_mutex handover;
  // The CPU clock of the thread that runs the loop, and its id. Atomic: a loop's new thread sets
  // them while the monitor may still be timing the attempt that its old thread took itself (the
  // monitor's take of that attempt then fails).
  std::atomic<clockid_t> clock{CLOCK_THREAD_CPUTIME_ID};
  std::atomic<pid_t> thread{0};
  uint32_t seen = 0;     // the monitor's: the state at its last look
  int64_t cpuSeen = 0;   // and the thread's CPU time when it first saw it
  int64_t wallSeen = 0;  // and the time
};

// Adds a watch for good. Any thread; the monitor starts with the first watch.
void watchStalls(StallWatch& watch);

// Wakes the monitor if it sleeps, for an attempt that has begun. Any thread.
void wakeMonitor();

// Makes the calling thread the one whose attempts the watch times; before its first attempt.
void watchThisThread(StallWatch& watch);

// Marks the start of an attempt on the watch's loop thread; returns its mark. That thread only.
uint32_t beginAttempt(StallWatch& watch);

// Takes the running attempt from the calling thread, which runs it, as the monitor would: lowers
// the thread's priority below the loops' and runs takeOver. The caller holds `handover`. False
// when no attempt runs (or it was taken already). The attempt's thread only.
bool takeAttempt(StallWatch& watch);

// Whether the running attempt has used the watch's CPU budget, as timed by its own thread from
// the first time it asks (a point the attempt reaches only once it runs long, so that short
// attempts pay nothing); the thread then takes it itself (takeAttempt) rather than wait for
// the monitor, whose looks come late while the loops keep every core busy. The attempt's
// thread only.
bool attemptRanLong(StallWatch& watch);

// Marks the end of the attempt of that mark: true when the thread still runs its loop, false
// when the monitor took the attempt (then another thread runs the loop, may already have begun
// attempts of its own, and this one must never touch the loop again).
bool endAttempt(StallWatch& watch, uint32_t mark);

}  // namespace http
