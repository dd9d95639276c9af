// The event loops: one epoll set and one thread per usable core. A loop knows descriptors, the
// pointers registered with them and the callbacks registered with it, never what is read or
// sent: what an event means is its owner's (the request path, or a test's fake).
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "http/stall.h"

namespace http {

struct Loop;

constexpr int maxEvents = 256;

// The socket calls of the loops' hot path (a wait, a receive and a send an event), made
// straight: in a process with threads the C library wraps recv, send and epoll_wait as points
// where a thread may be cancelled, two calls around each, and no thread here is ever cancelled.
// Under ThreadSanitizer the library's calls stay: its interceptors are how it sees a connection
// handed from the accepting thread to a loop through the epoll set. Each returns what its call
// does, with errno set on failure. Any thread.
#if defined(__SANITIZE_THREAD__)
#define PB_LIBRARY_SOCKET_CALLS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PB_LIBRARY_SOCKET_CALLS 1
#endif
#endif
#ifdef PB_LIBRARY_SOCKET_CALLS
inline ssize_t socketRecv(int fd, void* into, size_t room) {
  return ::recv(fd, into, room, 0);
}
inline ssize_t socketSend(int fd, const void* bytes, size_t size) {
  return ::send(fd, bytes, size, MSG_NOSIGNAL);
}
inline int epollWait(int epoll, epoll_event* events, int most, int timeoutMs) {
  return epoll_wait(epoll, events, most, timeoutMs);
}
#else
inline ssize_t socketRecv(int fd, void* into, size_t room) {
  return syscall(SYS_recvfrom, fd, into, room, 0, nullptr, nullptr);
}
inline ssize_t socketSend(int fd, const void* bytes, size_t size) {
  return syscall(SYS_sendto, fd, bytes, size, MSG_NOSIGNAL, nullptr, 0);
}
inline int epollWait(int epoll, epoll_event* events, int most, int timeoutMs) {
  return static_cast<int>(syscall(SYS_epoll_pwait, epoll, events, most, timeoutMs, nullptr, 0));
}
#endif

// What a loop calls, all on the thread that runs it at the time. onEvent: the socket
// registered with `data` is ready (peerDone: the peer's end came with it); afterEvent: after
// each onEvent and onAgain; endBatch: once every event of a batch is served, before the loop
// waits again; onAgain: for each pointer passed to `again` in the round before, after that
// round's events. onEvent and onAgain return false when an attempt of theirs was taken (the
// loop goes on on another thread, and the calling thread leaves the loop without touching it
// again), else true. takeOver: the stall watch has taken the loop's running attempt (see
// StallWatch); the owner hands over what it must and ends by calling continueOnNewThread with
// `next`. It runs on the watch's thread or on the attempt's own, under the watch's lock.
struct LoopCalls {
  bool (*onEvent)(Loop& loop, void* data, bool peerDone) = nullptr;
  void (*afterEvent)(Loop& loop) = nullptr;
  void (*endBatch)(Loop& loop) = nullptr;
  bool (*onAgain)(Loop& loop, void* data) = nullptr;
  void (*takeOver)(Loop& loop, KeptThread* next) = nullptr;
};

// A loop's state lives here, not on its thread's stack, so that the thread that takes the loop
// over from a stalled one goes on with the same batch of events. Made by startLoop and never
// freed (nothing joins its thread); its fields are the thread's that runs the loop, except
// `stall`, which is the watch's contract, and `epoll`, which any thread may use through watch
// and unwatch.
struct Loop {
  int epoll = -1;
  epoll_event events[maxEvents];
  int count = 0, next = 0;  // the batch of events and the next one to serve
  StallWatch stall;
  // Pointers to call onAgain with: `again` is filled during a round, `againNow` is served in the
  // next one (from againNext on), after that round's events.
  std::vector<void*> again, againNow;
  size_t againNext = 0;
  LoopCalls calls;
  void* owner = nullptr;  // the owner's state for this loop; the loop never looks into it
};

// Makes a loop that calls `calls` (all of them set) with `owner` as its Loop::owner, watched
// for stalls, and starts its thread. Throws std::runtime_error "CALL: REASON". Any thread.
Loop* startLoop(const LoopCalls& calls, void* owner);

// Has onAgain called with `data` in the loop's next round, after the events that round brings
// (the loop then does not wait for an event). The loop's thread only; `data` must stay valid
// until that call.
void again(Loop& loop, void* data);

// The loop goes on on the spare `next`, with its batch, while the thread that ran it keeps the
// attempt it runs (and must not touch the loop again). From takeOver only.
void continueOnNewThread(Loop& loop, KeptThread* next);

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
