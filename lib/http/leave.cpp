// Leaving the loop: the one way a page goes from its event loop to a thread of its own, for
// every cause. The stall watch finds it running long (takeOver, on the watch's thread), or the
// page itself is about to wait: a statement that meets a lock, a body not yet here
// (receiveMore), a socket that takes no more of its answer (sendHeld), each of which calls
// sys::aboutToWait, whose hook (leaveHook) the server installs while the page runs on its loop.
// Either way, at that moment, the lines the loop's thread holds are written and then the answer
// bytes it holds for the connection are sent; the loop goes on on a new thread, and the page goes
// on where it stands on the old one, below the loops in priority, as on any worker: nothing is
// redone.
#include <cerrno>

#include "http/gate.h"
#include "http/http.h"
#include "http/loop.h"
#include "http/server.h"
#include "log/log.h"
#include "sys/sys.h"

namespace http {

namespace {

// Writes the batch's lines and the event's, then sends what the socket takes of the event's
// answers. On the loop's thread outside an attempt, or under the watch's lock.
void putOut(Loop& loop, Held& h, int* gone) {
  LoopState& b = stateOf(loop);
  if (!b.log.empty()) {
    logWrite(b.log);
    b.log.clear();
  }
  if (!h.lines.empty()) {
    logWrite(h.lines);
    h.lines.clear();
  }
  if (h.out.empty()) return;
  bool peerGone = false;
  size_t sent = sendSome(h.conn->fd, h.out, &peerGone);
  if (peerGone) *gone = errno ? errno : EPIPE;
  h.out.erase(0, sent);
}

// The exchange's page is off the loop: its thread is a worker's from here on, and waits its
// turn with them (gate.h).
void goOff(Exchange& ex) {
  ex.onLoop = false;
  gateBelow(stateOf(*ex.conn->loop).server->gate);
}

// Whether the watch took the exchange's page off its loop already. Without the watch's lock,
// which a thread below the loops must not take while the loop's thread may want it: `left` is
// stored (release) once everything is handed over.
bool leftAlready(const Exchange& ex) {
  return ex.attempt && ex.held->left.load(std::memory_order_acquire);
}

}  // namespace

// Run by the stall watch once it has taken a loop's attempt, under the watch's lock, on the
// watch's thread or on the attempt's own (takeAttempt).
// The attempt's socket leaves the loop's set (its thread finishes with it) and the loop gets a
// desk of its own; the old one stays with the attempt's thread.
void takeOver(Loop& loop, KeptThread* next) {
  LoopState& state = stateOf(loop);
  Held& h = state.desk->held;
  int gone = 0;  // the page finds out itself, when it next sends
  putOut(loop, h, &gone);
  unwatch(loop, h.conn->fd);
  h.left.store(true, std::memory_order_release);
  state.desk = makeDesk();
  continueOnNewThread(loop, next);
}

bool takeOffLoop(Exchange& ex) {
  if (!ex.onLoop) return true;
  if (!ex.attempt) return false;
  if (leftAlready(ex)) {
    goOff(ex);
    if (ex.heldLock.owns_lock()) ex.heldLock.unlock();
    return true;
  }
  bool took = !ex.heldLock.owns_lock();
  if (took) ex.heldLock = std::unique_lock(ex.conn->loop->stall.handover);
  bool off = ex.held->left.load(std::memory_order_acquire) || takeAttempt(ex.conn->loop->stall);
  if (off) goOff(ex);
  if (off || took) ex.heldLock.unlock();
  return off;
}

void sendHeld(Exchange& ex) {
  if (!ex.onLoop) return;
  int gone = 0;
  if (leftAlready(ex)) {
    takeOffLoop(ex);  // taken already: off the loop without the watch's lock
  } else {
    bool took = ex.attempt && !ex.heldLock.owns_lock();
    if (took) ex.heldLock = std::unique_lock(ex.conn->loop->stall.handover);
    if (ex.attempt && ex.held->left.load(std::memory_order_acquire)) {
      goOff(ex);
    } else {
      putOut(*ex.conn->loop, *ex.held, &gone);
      if (!gone && !ex.held->out.empty() && ex.attempt) sys::aboutToWait();  // leaveHook
    }
    if (ex.heldLock.owns_lock() && (took || !ex.onLoop)) ex.heldLock.unlock();
  }
  if (gone) throwErrno(*ex.conn, "write", gone);
  if (!ex.onLoop && !ex.out->empty()) {
    sendBlocking(*ex.conn, *ex.out);
    ex.out->clear();
  }
}

bool holdLine(void* held, std::string_view line) {
  Held& h = *static_cast<Held*>(held);
  if (h.left.load(std::memory_order_acquire)) return false;
  if (!h.watched) {
    h.lines.append(line);  // no other thread can reach them now
    return true;
  }
  std::lock_guard guard(*h.guard);
  if (h.left.load(std::memory_order_acquire)) return false;
  h.lines.append(line);
  return true;
}

void pageTurn(void* exchange) {
  Exchange& ex = *static_cast<Exchange*>(exchange);
  if (!ex.onLoop) {
    gateTurn();
    return;
  }
  if (!leftAlready(ex)) {
    // Still the loop's, where it never waits its turn; once it has run long it leaves as the
    // watch would take it.
    if (!attemptRanLong(ex.conn->loop->stall) || !takeOffLoop(ex)) return;
  }
  // Off the loop: what the page wrote so far goes out before it queues.
  try {
    if (ex.onLoop) {
      sendHeld(ex);
    } else if (!ex.out->empty()) {
      sendBlocking(*ex.conn, *ex.out);
      ex.out->clear();
    }
  } catch (const std::exception&) {
    // The peer is gone: the page's next send says so where it can be raised.
  }
  gateTurn();
}

void leaveHook(void* exchange) {
  Exchange& ex = *static_cast<Exchange*>(exchange);
  // On its loop the page leaves it (with no spare ready it stays, and asks again at its next
  // wait); off it, the page gives its turn back while it waits (gate.h), as at every later wait.
  if (!ex.onLoop || takeOffLoop(ex)) gateBlock();
  sys::setWaitHook({leaveHook, &ex});
}

}  // namespace http
