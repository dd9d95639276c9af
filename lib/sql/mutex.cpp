// The mutexes SQLite uses in serialized mode, as spinning-then-sleeping pthread mutexes.
//
// SQLite's own unix mutexes sleep in the kernel the moment they find the lock taken. The locks
// that every draw meets across threads (the random-number generator's, the shared file's lock
// state, the open and close of a connection) are held only for a moment, so with page
// requests on several cores a waiter that sleeps pays a futex wait and a wake-up, often an
// inter-processor interrupt, for a lock that would have been free almost at once. An adaptive
// mutex spins briefly first. The serialization itself is unchanged: every
// mutex SQLite asks for is still a real mutex with the same kind (fast or recursive).
#include <pthread.h>
#include <sqlite3.h>

#include <iterator>
#include <new>

#include "sql/pool.h"

struct sqlite3_mutex {
  pthread_mutex_t m;
};

namespace sql {

namespace {

// SQLite numbers its static mutexes from SQLITE_MUTEX_STATIC_MAIN (2) to SQLITE_MUTEX_STATIC_VFS3.
// They are initialised statically, as SQLite's own are: a thread that finds SQLite initialised
// by another may use them at once, with nothing but SQLite's own memory barrier between.
constexpr int firstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int lastStatic = SQLITE_MUTEX_STATIC_VFS3;
#define PB_ADAPTIVE \
  { PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP }
sqlite3_mutex statics[] = {PB_ADAPTIVE, PB_ADAPTIVE, PB_ADAPTIVE, PB_ADAPTIVE,
                           PB_ADAPTIVE, PB_ADAPTIVE, PB_ADAPTIVE, PB_ADAPTIVE,
                           PB_ADAPTIVE, PB_ADAPTIVE, PB_ADAPTIVE, PB_ADAPTIVE};
#undef PB_ADAPTIVE
static_assert(std::size(statics) == lastStatic - firstStatic + 1);

void initMutex(sqlite3_mutex* p, bool recursive) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // A recursive mutex guards one connection, which one thread uses at a time: it is hardly
  // ever contended, and glibc has no spinning kind of it.
  pthread_mutexattr_settype(&attr, recursive ? PTHREAD_MUTEX_RECURSIVE : PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&p->m, &attr);
  pthread_mutexattr_destroy(&attr);
}

int mutexInit() {
  return SQLITE_OK;
}

int mutexEnd() {
  return SQLITE_OK;
}

sqlite3_mutex* mutexAlloc(int kind) {
  if (kind == SQLITE_MUTEX_FAST || kind == SQLITE_MUTEX_RECURSIVE) {
    auto* p = new (std::nothrow) sqlite3_mutex;
    if (p) initMutex(p, kind == SQLITE_MUTEX_RECURSIVE);
    return p;
  }
  if (kind < firstStatic || kind > lastStatic) return nullptr;
  return &statics[kind - firstStatic];
}

void mutexFree(sqlite3_mutex* p) {
  pthread_mutex_destroy(&p->m);
  delete p;
}

void mutexEnter(sqlite3_mutex* p) {
  pthread_mutex_lock(&p->m);
}

int mutexTry(sqlite3_mutex* p) {
  return pthread_mutex_trylock(&p->m) == 0 ? SQLITE_OK : SQLITE_BUSY;
}

void mutexLeave(sqlite3_mutex* p) {
  pthread_mutex_unlock(&p->m);
}

// Only SQLite's debugging builds ask these, inside assertions; "yes" keeps any such assertion
// quiet, as SQLite's own mutex-free build answers.
int mutexHeld(sqlite3_mutex*) {
  return 1;
}

}  // namespace

void useSpinningMutexes() {
  static const sqlite3_mutex_methods methods = {
      mutexInit, mutexEnd,   mutexAlloc, mutexFree, mutexEnter,
      mutexTry,  mutexLeave, mutexHeld,  mutexHeld,
  };
  sqlite3_config(SQLITE_CONFIG_MUTEX, &methods);
}

}  // namespace sql
