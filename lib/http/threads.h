// Kept threads: one pool of threads in roles. Every thread that runs a loop, waits as a spare
// to lead one, finishes a page that left its loop, or serves a connection that needs blocking
// reads from the start (a worker) is a kept thread, started once and reused with its stack
// rather than started and ended per page (each start and end maps or unmaps a stack of 64 MiB,
// and both take the process's memory-map lock, which every page fault of the loops also needs).
// A thread is handed work as a function and an opaque pointer; the role is the work.
//
// Two ranks: threads at the loops' priority (the process's own: leaders and spares) and threads
// below them (nice 19), which run every page that has left its loop and every worker's
// connection. A thread only ever goes down: raising it again takes a privilege the service need
// not have. A keeper thread keeps a few spares at the loops' priority ready, so that moving a
// loop to another thread never waits for a thread to start, and starts threads for jobs below
// the loops that found none idle; those jobs wait in one queue, in arrival order, and a thread
// below the loops whose job ends takes the next. When no thread can be started (a task limit),
// the keeper tries again later and nothing else waits for it: a take-over finds no spare and its
// attempt stays on its loop; a job waits until a kept thread comes free. Idle threads are kept
// up to the number of spares of each rank (more end as their work does), and one idle for a
// while beyond the spares ends, one at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace http {

struct KeptThread;  // the keeper's; handed out by claimSpare, given back through runOn/unclaim

using Job = void (*)(void* arg);

// Starts the keeper and `spares` spare threads, which it keeps ready from then on. Once, at
// start-up, before the calls below. Throws std::runtime_error "pthread_create: REASON".
void startKeeper(size_t spares);

// Starts a kept thread at the loops' priority that runs job(arg) at once (a loop's first
// thread). Throws std::runtime_error "pthread_create: REASON". Any thread.
void startKept(Job job, void* arg);

// Runs job(arg) below the loops' priority on an idle kept thread, or, when none is idle, on
// the next that the keeper starts or that comes free, jobs in arrival order. Never starts a
// thread itself, so that it costs a loop no more than a wake-up. Throws std::bad_alloc. Any
// thread.
void runBelowLoops(Job job, void* arg);

// Whether a spare is ready now: a hint, costing no lock (another thread may claim it first).
// Any thread.
bool spareReady();

// A spare at the loops' priority, now the caller's to give a job (runOn) or back (unclaim);
// nullptr when none is ready (the keeper is then asked for one). Any thread.
KeptThread* claimSpare();
void runOn(KeptThread* thread, Job job, void* arg);
void unclaim(KeptThread* thread);

// Puts the thread `tid` of this process below the loops' priority, for good. Any thread.
void lowerPriority(pid_t tid);

}  // namespace http
