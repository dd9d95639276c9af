// The stall watch: bounds how long an event loop's thread may spend on one attempt (a page run
// on the loop). A monitor thread looks at every watched loop every half millisecond; an attempt
// that it finds running at two looks in a row is taken from its thread, whose loop is then
// served by a new thread while the old one finishes the attempt as a worker. The attempt is
// never interrupted: a template that runs long cannot be stopped from outside, only moved.
#pragma once

#include <atomic>
#include <cstdint>

namespace http {

struct StallWatch {
  // Bit 0: an attempt is running; bit 1: it was taken; the rest counts attempts.
  std::atomic<uint32_t> state{0};
  void (*takeOver)(void* owner) = nullptr;  // run by the monitor once it has won an attempt
  void* owner = nullptr;
  uint32_t seen = 0;  // the monitor's last look
};

// Adds a watch for good. Any thread; the monitor starts with the first watch.
void watchStalls(StallWatch& watch);

// Marks the start of an attempt on the watch's loop thread; returns its mark. That thread only.
uint32_t beginAttempt(StallWatch& watch);

// Marks the end of the attempt of that mark: true when the thread still runs its loop, false
// when the monitor took the attempt (then another thread runs the loop, may already have begun
// attempts of its own, and this one must never touch the loop again).
bool endAttempt(StallWatch& watch, uint32_t mark);

}  // namespace http
