// The event loop through a fake owner: which callbacks it makes, with what, in what order, and
// how it goes on on another thread when the stall watch takes a running attempt.
#include "http/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/threads.h"
#include "testkit.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// What the loop called, as text ("event:a", "after", "end", "again:x", ...), for one loop.
struct Fake {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> calls;
  std::vector<std::thread::id> callThreads;  // the thread of each call
  std::vector<std::string> names;            // of the registered pointers, by index
  int agains = 0;                            // onAgain calls left to queue again
  // For the stall test: the socket whose event runs an attempt until released.
  void* stallOn = nullptr;
  bool taken = false, released = false, kept = true;
  std::thread::id attemptThread;
  std::vector<std::thread::id> eventThreads;

  void record(std::string call) {
    std::lock_guard g(lock);
    calls.push_back(std::move(call));
    callThreads.push_back(std::this_thread::get_id());
    changed.notify_all();
  }
  // Waits until `done` holds (under the lock), bounded so that a fault fails instead of hanging.
  template <typename Pred>
  bool waitUntil(Pred done) {
    std::unique_lock g(lock);
    return changed.wait_for(g, 10s * testkit::timeScale(), [&] { return done(); });
  }
  size_t count(const std::string& call) {
    size_t n = 0;
    for (auto& c : calls) n += c == call;
    return n;
  }
};

// A socket pair: `loopEnd` is watched by the loop, the test writes to and closes `peer`.
struct Pair {
  int loopEnd = -1, peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    loopEnd = fds[0];
    peer = fds[1];
  }
  ~Pair() {
    close(loopEnd);
    if (peer >= 0) close(peer);
  }
  void send(std::string_view bytes) const {
    EXPECT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  void hangUp() {
    close(peer);
    peer = -1;
  }
};

// The registered pointers are the Pair records; their names are looked up by the fake.
struct Watched {
  explicit Watched(std::string n) : name(std::move(n)) {}
  Pair pair;
  std::string name;
  std::atomic<uint32_t> handoff{0};
};

void add(Loop& loop, Watched& w) {
  watch(loop, w.pair.loopEnd, &w, w.handoff, Watch::add, false);
}

Fake& fakeOf(Loop& loop) {
  return *static_cast<Fake*>(loop.owner);
}

void drain(int fd) {
  char buf[256];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

bool fakeEvent(Loop& loop, void* data, bool peerDone) {
  Fake& f = fakeOf(loop);
  Watched& w = *static_cast<Watched*>(data);
  drain(w.pair.loopEnd);
  {
    std::lock_guard g(f.lock);
    f.eventThreads.push_back(std::this_thread::get_id());
  }
  f.record("event:" + w.name + (peerDone ? ":done" : ""));
  if (data == f.stallOn) {
    // An attempt that runs long: the watch takes it, and the loop goes on elsewhere while this
    // thread is still in it.
    {
      std::lock_guard g(f.lock);
      f.attemptThread = std::this_thread::get_id();
    }
    uint32_t mark = beginAttempt(loop.stall);
    auto until = std::chrono::steady_clock::now() + 10s * testkit::timeScale();
    for (;;) {  // spins: CPU time is what the watch counts
      std::lock_guard g(f.lock);
      if (f.released || std::chrono::steady_clock::now() > until) break;
    }
    bool kept = endAttempt(loop.stall, mark);
    std::lock_guard g(f.lock);
    f.kept = kept;
    f.changed.notify_all();
    return kept;  // if not, this thread no longer runs the loop
  }
  return true;
}

void fakeAfter(Loop& loop) {
  fakeOf(loop).record("after");
}

void fakeEnd(Loop& loop) {
  fakeOf(loop).record("end");
}

bool fakeAgain(Loop& loop, void* data) {
  Fake& f = fakeOf(loop);
  f.record("again:" + *static_cast<std::string*>(data));
  bool more = false;
  {
    std::lock_guard g(f.lock);
    more = f.agains-- > 0;
  }
  if (more) again(loop, data);
  return true;
}

void fakeTakeOver(Loop& loop, KeptThread* next) {
  Fake& f = fakeOf(loop);
  {
    std::lock_guard g(f.lock);
    f.taken = true;
  }
  f.record("taken");
  continueOnNewThread(loop, next);
}

constexpr LoopCalls fakeCalls{.onEvent = fakeEvent,
                              .afterEvent = fakeAfter,
                              .endBatch = fakeEnd,
                              .onAgain = fakeAgain,
                              .takeOver = fakeTakeOver};

// An event that also queues a turn for its socket's name (again, from the loop's thread).
bool queueingEvent(Loop& loop, void* data, bool peerDone) {
  fakeEvent(loop, data, peerDone);
  again(loop, &static_cast<Watched*>(data)->name);
  return true;
}

constexpr LoopCalls queueingCalls{.onEvent = queueingEvent,
                                  .afterEvent = fakeAfter,
                                  .endBatch = fakeEnd,
                                  .onAgain = fakeAgain,
                                  .takeOver = fakeTakeOver};

// The calls without the endBatch calls of rounds that brought nothing (the loop's first round,
// before it waits at all, is one).
std::vector<std::string> withoutEmptyRounds(const std::vector<std::string>& calls) {
  std::vector<std::string> kept;
  for (const std::string& c : calls)
    if (c != "end" || (!kept.empty() && kept.back() != "end")) kept.push_back(c);
  return kept;
}

TEST(Loop, EventsComeWithTheirPointerEachFollowedByAfterEventAndTheBatchByEndBatch) {
  Fake& f = *new Fake;  // the loop's owner lives as long as its threads: never freed
  Loop* loop = startLoop(fakeCalls, &f);
  Watched a("a"), b("b");
  add(*loop, a);
  add(*loop, b);
  a.pair.send("x");
  b.pair.send("y");
  ASSERT_TRUE(f.waitUntil([&] { return f.count("event:a") && f.count("event:b"); }));
  b.pair.hangUp();
  ASSERT_TRUE(f.waitUntil([&] { return f.count("event:b:done") == 1; }));
  ASSERT_TRUE(f.waitUntil([&] { return !f.calls.empty() && f.calls.back() == "end"; }));
  std::lock_guard g(f.lock);
  // Every event is followed by afterEvent, and a batch of them by endBatch before the next.
  std::vector<std::string> calls = withoutEmptyRounds(f.calls);
  for (size_t i = 0; i < calls.size(); ++i) {
    const std::string& c = calls[i];
    if (c.starts_with("event:")) {
      ASSERT_LT(i + 1, calls.size());
      EXPECT_EQ(calls[i + 1], "after") << i;
    } else if (c == "end" && i > 0) {
      EXPECT_EQ(calls[i - 1], "after") << i;
    }
  }
  EXPECT_EQ(calls.back(), "end");
  EXPECT_EQ(f.count("event:a"), 1u);  // edge-triggered: one event for one arrival
  EXPECT_EQ(f.count("event:b"), 1u);
}

TEST(Loop, AgainCallsOnAgainInTheNextRoundWithoutWaitingForAnEvent) {
  Fake& f = *new Fake;  // the loop's owner lives as long as its threads: never freed
  f.agains = 2;  // onAgain queues itself twice more: three calls, with no event to wake the loop
  Loop* loop = startLoop(queueingCalls, &f);
  Watched a("a");
  add(*loop, a);
  a.pair.send("x");
  ASSERT_TRUE(f.waitUntil([&] { return f.count("again:a") == 3 && f.calls.back() == "end"; }));
  std::lock_guard g(f.lock);
  std::vector<std::string> want = {"event:a", "after", "end", "again:a", "after", "end",
                                   "again:a", "after", "end", "again:a", "after", "end"};
  EXPECT_EQ(withoutEmptyRounds(f.calls), want);
}

TEST(Loop, AnUnwatchedSocketBringsNoEvent) {
  Fake& f = *new Fake;  // the loop's owner lives as long as its threads: never freed
  Loop* loop = startLoop(fakeCalls, &f);
  Watched a("a"), b("b");
  add(*loop, a);
  add(*loop, b);
  unwatch(*loop, a.pair.loopEnd);
  a.pair.send("x");
  a.pair.hangUp();
  b.pair.send("y");  // after a's bytes: had a still been watched, its event would come first
  ASSERT_TRUE(f.waitUntil([&] { return f.count("event:b") == 1; }));
  std::lock_guard g(f.lock);
  for (auto& c : f.calls) EXPECT_FALSE(c.starts_with("event:a")) << c;
}

TEST(Loop, ATakenAttemptLeavesItsThreadAndTheLoopGoesOnOnASpare) {
  startKeeper(2);
  Fake& f = *new Fake;  // the loop's owner lives as long as its threads: never freed
  Loop* loop = startLoop(fakeCalls, &f);
  Watched slow("slow"), next("next");
  f.stallOn = &slow;
  add(*loop, slow);
  add(*loop, next);
  slow.pair.send("x");
  ASSERT_TRUE(f.waitUntil([&] { return f.taken; })) << "the watch never took the attempt";
  // The attempt still runs on its thread, and the loop serves the next socket meanwhile.
  next.pair.send("y");
  ASSERT_TRUE(f.waitUntil([&] { return f.count("event:next") == 1; }));
  {
    std::lock_guard g(f.lock);
    ASSERT_EQ(f.eventThreads.size(), 2u);
    EXPECT_EQ(f.eventThreads[0], f.attemptThread);
    EXPECT_NE(f.eventThreads[1], f.attemptThread);
    f.released = true;
  }
  ASSERT_TRUE(f.waitUntil([&] { return !f.kept; })) << "endAttempt said the loop was kept";
  // The thread that gave the loop up makes no further call: the event's afterEvent is the new
  // thread's business only for its own events.
  next.pair.send("z");
  ASSERT_TRUE(f.waitUntil([&] { return f.count("event:next") == 2; }));
  std::lock_guard g(f.lock);
  EXPECT_NE(f.eventThreads.back(), f.attemptThread);
  // The thread that gave the loop up made no call of the loop's after the take-over: not even
  // the afterEvent of the event it was in.
  size_t takenAt = 0;
  for (size_t i = 0; i < f.calls.size(); ++i)
    if (f.calls[i] == "taken") takenAt = i;
  ASSERT_GT(takenAt, 0u);
  EXPECT_EQ(f.calls[takenAt - 1], "event:slow");
  for (size_t i = takenAt + 1; i < f.calls.size(); ++i)
    EXPECT_NE(f.callThreads[i], f.attemptThread) << f.calls[i];
}

}  // namespace
}  // namespace http
