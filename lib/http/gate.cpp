#include "http/gate.h"

namespace http {

struct GateWaiter {
  std::condition_variable wake;
  bool granted = false;
};

namespace {

enum class Slot { none, wanted, held };
thread_local Slot mine = Slot::none;
thread_local Gate* at = nullptr;  // the gate of the thread's time below the loops

void release() {
  Gate& g = *at;
  std::lock_guard guard(g.lock);
  if (g.queue.empty()) {
    ++g.free;
    return;
  }
  // Handed straight to the first in line, so that no later arrival overtakes it.
  GateWaiter* w = g.queue.front();
  g.queue.pop_front();
  w->granted = true;
  w->wake.notify_one();
}

}  // namespace

void setGateSlots(Gate& g, size_t slots) {
  std::lock_guard guard(g.lock);
  g.free = slots ? slots : 1;
}

void gateBelow(Gate& g) {
  if (mine != Slot::none) return;
  mine = Slot::wanted;
  at = &g;
}

void gateTurn() {
  if (mine != Slot::wanted) return;
  Gate& g = *at;
  std::unique_lock guard(g.lock);
  if (g.free > 0 && g.queue.empty()) {
    --g.free;
  } else {
    GateWaiter w;
    g.queue.push_back(&w);
    w.wake.wait(guard, [&] { return w.granted; });
  }
  mine = Slot::held;
}

void gateBlock() {
  if (mine != Slot::held) return;
  mine = Slot::wanted;
  release();
}

void gateEnd() {
  if (mine == Slot::held) release();
  mine = Slot::none;
  at = nullptr;
}

}  // namespace http
