// Thin helpers over POSIX calls that several layers make the same way: the system's texts for
// errno values and signals, writing every byte to a descriptor, starting a detached thread; and
// the one hook through which code that is about to wait tells whoever runs its thread.
// Depends on nothing but the C++ library and POSIX, so that any layer (the logger included)
// may use it.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sys {

// The system's description of an errno value or a signal number, with its first letter in lower
// case unless it starts an acronym: "no such file or directory", "terminated", "CPU time limit
// exceeded". Unknown numbers give "errno N" or "signal N". Any thread.
std::string systemErrorText(int errnoValue);
std::string signalText(int signalNumber);

// Writes all of `bytes` to `fd`, again after a short write or an interrupted call. Raises
// std::runtime_error("write " + what + ": " + the errno text) when a write fails (the bytes
// written before it stay written). Any thread; the caller serialises writes to one descriptor.
void writeAll(int fd, std::string_view bytes, std::string_view what);

// Starts a detached thread that runs entry(arg); stackBytes 0 keeps the default stack size,
// another value reserves that much (pages are committed on use). Raises
// std::runtime_error("pthread_create: " + the errno text) when no thread could be made; arg
// then stays the caller's. Any thread.
void startDetached(void* (*entry)(void*), void* arg, size_t stackBytes = 0);

// Code that is about to wait (for a lock another process holds, a peer's bytes, room to send)
// tells its thread's hook first, when one is installed: whoever runs work on a thread where a
// wait is costly installs one that gets ready for it (the HTTP server, while a page runs on an
// event loop, moves the page to a thread of its own there). Such code asks waitHookSet() to
// learn whether waiting here is costly, and calls aboutToWait() right before it would wait.
struct WaitHook {
  void (*call)(void* arg) = nullptr;
  void* arg = nullptr;
};

// Installs this thread's hook (an empty one removes it) and returns the one it replaces. This
// thread only.
WaitHook setWaitHook(WaitHook hook);

// Whether this thread has a hook installed: a wait here is costly. This thread only.
bool waitHookSet();

// Runs this thread's hook, if any, once: it is removed before it runs, so that from then on the
// thread waits freely. A hook does not throw. This thread only.
void aboutToWait();

// Code that runs long without waiting (a template's loops) passes a turn point now and then, at
// a place where it holds no lock: whoever runs its thread may make it wait its turn there (the
// HTTP server lets only so many threads below its loops' priority run at once). The hook stays
// installed until replaced; an empty one removes it. This thread only.
WaitHook setTurnHook(WaitHook hook);

// Runs this thread's turn hook, if any. The hook may wait but does not throw. This thread only.
void turnPoint();

}  // namespace sys
