// The event loops: one epoll set and one thread per usable core, which know descriptors and
// the pointers registered with them, never what is read or sent. What an event means is the
// request path's: the loop calls the three functions below, which it defines (plain calls,
// bound at link time, so that an event costs no indirection).
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/stall.h"

namespace http {

struct Batch;  // the request path's state of a loop's batch of events

constexpr int maxEvents = 256;

// A loop's state lives here, not on its thread's stack, so that the thread that takes the loop
// over from a stalled one goes on with the same batch.
struct Loop {
  int epoll = -1;
  char* spare = nullptr;  // read buffer lent to the connection being read
  epoll_event events[maxEvents];
  int count = 0, next = 0;  // the batch of events and the next one to serve
  StallWatch stall;
  size_t readBytes = 0;  // the size of spare
  int attemptFd = -1;    // the socket of the attempt in progress
  Batch* batch = nullptr;
  // Pointers to call onAgain with: `again` is filled during a round, `againNow` is served in the
  // next one (from againNext on), after that round's events.
  std::vector<void*> again, againNow;
  size_t againNext = 0;
};

// The loop this thread runs, if it is a loop's. Constant-initialised, so that reading it from
// another file costs no call.
extern constinit thread_local Loop* tLoop;

// Defined by the request path, called on the loop's thread. onEvent: the socket registered
// with `data` is ready (peerDone: the peer's end came with it); afterEvent: after each event;
// endBatch: once every event of a batch is served, before the loop waits again; onAgain: for
// each pointer passed to `again` in the round before, after that round's events.
void onEvent(Loop& loop, void* data, bool peerDone);
void afterEvent(Loop& loop);
void endBatch(Loop& loop);
void onAgain(Loop& loop, void* data);

// Has onAgain called with `data` in the loop's next round, after the events that round brings
// (the loop then does not wait for an event). The loop's thread only; `data` must stay valid
// until that call.
void again(Loop& loop, void* data);

// Also the request path's (leave.cpp): run once the stall watch has taken the loop's attempt
// (see StallWatch::takeOver; `owner` is the Loop, `next` the spare kept thread that goes on
// with it); it ends by calling continueOnNewThread.
void takeOver(void* owner, KeptThread* next);

// The loop goes on without its thread, which keeps the attempt it runs: the attempt's socket
// leaves the loop's set (that thread finishes with it), the loop gets a read buffer of its own
// again (the attempt's connection keeps the old one) and the spare `next` goes on with the
// loop's batch. Under the watch's lock; the loop's thread must not touch the loop afterwards.
void continueOnNewThread(Loop& loop, KeptThread* next);

// Makes a loop for `batch` with a read buffer of readBytes, watched for stalls, and starts its
// thread. Throws std::runtime_error "CALL: REASON". Any thread.
Loop* startLoop(Batch* batch, size_t readBytes);

// One loop per core this process may run on.
size_t loopCount();

enum class Watch { add, change };

// Registers the socket with the loop (add) or changes what it waits for (change), edge
// triggered, for reading and, with wantOut, for room to send. `handoff` is bumped (release)
// first: the thread that receives the next event must load it (acquire) to see this thread's
// writes. Any thread; after the call the socket may be another thread's.
void watch(Loop& loop, int fd, void* data, std::atomic<uint32_t>& handoff, Watch op, bool wantOut);

// Removes the socket from the loop's set (a socket in no set: harmless). Any thread.
void unwatch(Loop& loop, int fd);

}  // namespace http
