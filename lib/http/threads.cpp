#include "http/threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t keptStack = 64 << 20;  // reserved; pages are committed on use (templates recurse)
constexpr int belowLoops = 19;
// Idle threads are kept up to as many of each rank as there are spares; one that finds as
// many idle as that ends at once. A kept one idle this long beyond the spares ends, at most
// one per exitGap, so that idle threads go slowly and never unmap their stacks all at once.
constexpr auto idleFor = std::chrono::seconds(2);
constexpr auto exitGap = std::chrono::milliseconds(10);
// The keeper's pause after a thread failed to start: doubles up to the most.
constexpr auto retryFirst = std::chrono::milliseconds(1);
constexpr auto retryMost = std::chrono::milliseconds(100);

struct Work {
  Job job = nullptr;
  void* arg = nullptr;
  bool below = false;  // run below the loops' priority
};

}  // namespace

// One kept thread. Its fields are the keeper's, under its lock.
struct KeptThread {
  std::condition_variable wake;  // a job was handed to it
  Work work;                     // the job to run; none while idle
  bool below = false;            // below the loops' priority
  bool idle = false;             // in one of the keeper's idle lists
  bool fromKeeper = false;       // counted in Keeper::starting until it runs
};

namespace {

struct Keeper {
  std::mutex lock;
  std::condition_variable wanted;   // the keeper thread waits here for threads to start
  std::vector<KeptThread*> spares;  // idle at the loops' priority; the warmest last
  std::atomic<size_t> ready{0};     // spares.size(), for spareReady
  std::vector<KeptThread*> idleBelow;
  // idleBelow.size(), waiting.size() and spareCount, for a thread below the loops that decides
  // without the lock whether it is needed (see keptMain).
  std::atomic<size_t> idleBelowCount{0}, waitingCount{0}, keepIdle{1};
  std::deque<Work> waiting;  // jobs below the loops that found no idle thread
  size_t spareCount = 1;     // spares kept ready
  size_t starting = 0;       // threads the keeper started that do not run yet
  Clock::time_point nextExit{};
};

Keeper& keeper() {
  static Keeper* k = new Keeper;  // lives as long as its threads: never destroyed
  return *k;
}

void* keptMain(void* arg);

// Starts a detached kept thread, which then owns `t`. Raises std::runtime_error
// ("pthread_create: REASON") when it could not; `t` is deleted then.
void startThread(std::unique_ptr<KeptThread> t) {
  sys::startDetached(keptMain, t.get(), keptStack);
  t.release();
}

void countsChanged(Keeper& k) {
  k.ready.store(k.spares.size(), std::memory_order_relaxed);
  k.idleBelowCount.store(k.idleBelow.size(), std::memory_order_relaxed);
  k.waitingCount.store(k.waiting.size(), std::memory_order_relaxed);
}

void hand(KeptThread* t, Work w) {
  t->idle = false;
  t->work = w;
  t->wake.notify_one();
}

// The threads the keeper should be starting: one per waiting job and per missing spare.
size_t wantedThreads(const Keeper& k) {
  size_t missing = k.spareCount > k.spares.size() ? k.spareCount - k.spares.size() : 0;
  return k.waiting.size() + missing;
}

void* keptMain(void* arg) {
  Keeper& k = keeper();
  KeptThread* t = static_cast<KeptThread*>(arg);
  std::unique_lock guard(k.lock);
  if (t->fromKeeper) --k.starting;
  for (;;) {
    if (t->work.job) {
      Work w = t->work;
      t->work = Work{};
      bool lower = w.below && !t->below;
      t->below = t->below || w.below;
      guard.unlock();
      if (lower) {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), belowLoops);
      }
      w.job(w.arg);
      // The stall watch may have lowered it meanwhile.
      bool nowBelow = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) >= belowLoops;
      // A thread below the loops that no job waits for and no idle place wants ends without
      // the lock, which the loops' side (the stall watch, the keeper) needs too: at the end of
      // a burst hundreds finish at once, and at nice 19 each would hold it while it waited for
      // a share of a crowded core. (Its record is in no list while it works.)
      if ((t->below || nowBelow) && k.waitingCount.load(std::memory_order_relaxed) == 0 &&
          k.idleBelowCount.load(std::memory_order_relaxed) >=
              k.keepIdle.load(std::memory_order_relaxed)) {
        delete t;
        return nullptr;
      }
      guard.lock();
      t->below = t->below || nowBelow;
      continue;
    }
    // A waiting job first, unless this thread is a spare the loops lack.
    bool spareLacking = !t->below && k.spares.size() < k.spareCount;
    if (!k.waiting.empty() && !spareLacking) {
      t->work = k.waiting.front();
      k.waiting.pop_front();
      countsChanged(k);
      continue;
    }
    std::vector<KeptThread*>& list = t->below ? k.idleBelow : k.spares;
    if (list.size() >= k.spareCount) {
      // Enough idle already: a thread that a burst needed ends as its work does. (Each
      // take-over leaves one below the loops, and under a run of them they would pile up.)
      guard.unlock();
      delete t;
      return nullptr;
    }
    list.push_back(t);
    t->idle = true;
    countsChanged(k);
    Clock::time_point until = Clock::now() + idleFor;
    for (;;) {
      if (t->wake.wait_until(guard, until, [&] { return t->work.job != nullptr; })) break;
      Clock::time_point now = Clock::now();
      bool extra = t->idle && (t->below || k.spares.size() > k.spareCount);
      if (!extra) {
        until = now + idleFor;  // a spare, or claimed and about to be given work
      } else if (now < k.nextExit) {
        until = k.nextExit;
      } else {
        k.nextExit = now + exitGap;
        list.erase(std::find(list.begin(), list.end(), t));
        countsChanged(k);
        guard.unlock();
        delete t;
        return nullptr;
      }
    }
  }
}

void* keeperMain(void*) {
  Keeper& k = keeper();
  std::unique_lock guard(k.lock);
  auto retry = retryFirst;
  for (;;) {
    if (k.starting >= wantedThreads(k)) {
      k.wanted.wait(guard);
      continue;
    }
    ++k.starting;
    guard.unlock();
    auto t = std::make_unique<KeptThread>();
    t->fromKeeper = true;
    bool failed = false;
    try {
      startThread(std::move(t));
    } catch (const std::exception&) {
      failed = true;
    }
    if (failed) {
      std::this_thread::sleep_for(retry);  // a task limit: nothing waits for this thread
      retry = std::min(retry * 2, retryMost);
    } else {
      retry = retryFirst;
    }
    guard.lock();
    if (failed) --k.starting;
  }
}

}  // namespace

void startKeeper(size_t spares) {
  Keeper& k = keeper();
  {
    std::lock_guard guard(k.lock);
    k.spareCount = std::max<size_t>(spares, 1);
    k.keepIdle.store(k.spareCount, std::memory_order_relaxed);
  }
  // The first spares are there before the first connection, as the loops are.
  for (size_t i = 0; i < spares; ++i) {
    auto t = std::make_unique<KeptThread>();
    {
      std::lock_guard guard(k.lock);
      t->fromKeeper = true;
      ++k.starting;
    }
    startThread(std::move(t));
  }
  sys::startDetached(keeperMain, nullptr);
}

void startKept(Job job, void* arg) {
  auto t = std::make_unique<KeptThread>();
  t->work = Work{job, arg, false};
  startThread(std::move(t));
}

void runBelowLoops(Job job, void* arg) {
  Keeper& k = keeper();
  std::lock_guard guard(k.lock);
  Work w{job, arg, true};
  std::vector<KeptThread*>* from = !k.idleBelow.empty()             ? &k.idleBelow
                                   : k.spares.size() > k.spareCount ? &k.spares
                                                                    : nullptr;
  if (from) {
    KeptThread* t = from->back();
    from->pop_back();
    countsChanged(k);
    hand(t, w);
    return;
  }
  k.waiting.push_back(w);
  countsChanged(k);
  k.wanted.notify_one();
}

KeptThread* claimSpare() {
  Keeper& k = keeper();
  std::lock_guard guard(k.lock);
  k.wanted.notify_one();  // for the spare this takes, or for the one that lacks
  if (k.spares.empty()) return nullptr;
  KeptThread* t = k.spares.back();
  k.spares.pop_back();
  countsChanged(k);
  t->idle = false;
  return t;
}

void runOn(KeptThread* t, Job job, void* arg) {
  std::lock_guard guard(keeper().lock);
  hand(t, Work{job, arg, false});
}

void unclaim(KeptThread* t) {
  Keeper& k = keeper();
  std::lock_guard guard(k.lock);
  k.spares.push_back(t);
  t->idle = true;
  countsChanged(k);
}

bool spareReady() {
  return keeper().ready.load(std::memory_order_relaxed) > 0;
}

void lowerPriority(pid_t tid) {
  setpriority(PRIO_PROCESS, static_cast<id_t>(tid), belowLoops);
}

}  // namespace http
