// The turn gate: bounds how many threads below the loops' priority run at once. Hundreds of
// runnable threads at the lowest priority share the cores so thinly that one of them holding a
// lock the loops also need (the kernel's memory-map lock, which every page fault takes; the
// allocator's arenas) keeps the loops waiting for as long as it waits for its share. With at
// most one such thread a core, the holder runs as soon as a loop waits for it.
//
// A thread below the loops holds a slot while it runs and gives it back while it blocks (on a
// socket) and when its work ends; further threads wait their turn in arrival order. Threads
// wait at the gate only at points where they hold no lock and nothing computed is held back: the
// start of a worker's job, after a socket wait, and a long template's turn points once its page
// has left the loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace http {

struct GateWaiter;  // a thread waiting for a slot, on its own stack

// The gate's fields are under its lock, which only threads below the loops take.
struct Gate {
  std::mutex lock;
  size_t free = 1;                // slots no thread holds
  std::deque<GateWaiter*> queue;  // in arrival order
};

// Sets the number of slots (the cores the process may use), before any thread uses the gate.
void setGateSlots(Gate& gate, size_t slots);

// Marks the calling thread as below the loops, waiting its turn at `gate` from now on: its next
// gateTurn waits for a slot. No-op when it is below already. `gate` outlives the thread's time
// below (gateEnd). This thread only.
void gateBelow(Gate& gate);

// Takes a slot, in arrival order, when the thread is below the loops and holds none; no-op
// otherwise. This thread only.
void gateTurn();

// Gives the thread's slot back while it blocks; gateTurn takes one again after. This thread only.
void gateBlock();

// Gives the slot back and ends the thread's time below the loops (its job is over). This thread
// only.
void gateEnd();

}  // namespace http
