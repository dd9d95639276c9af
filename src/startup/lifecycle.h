// The pieces of start-up that touch the process and the socket file.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"

// Raises the soft limit on open files to the hard limit, so that connections are not cut at the
// usual default of 1024. Failures are ignored. Main thread, before any other thread.
void raiseOpenFilesLimit();

// Clears the way for the socket: removes a stale socket file left at `path` (one that refuses
// connections), or an empty directory. A socket that still accepts connections belongs to a
// running service, and anything else there is the operator's: both stay, so that listening then
// fails. Failures are ignored.
void removeStaleSocket(const std::string& path);

// Listens on `path` with the socket file born as 0700 (bound under umask 0077, which is then
// restored). Throws std::runtime_error with the listen error's text. Main thread, while it is
// the only thread.
std::unique_ptr<http::Listener> listenPrivate(const std::string& path);

// The stop signals are SIGINT and SIGTERM. Once the watcher runs, a stop signal and a fatal
// failure can meet: Ctrl-C reaches the access-list tool too, and the tool's death then fails the
// main task. Both sides take a signal only under one lock, from one descriptor (the signals are
// blocked in every thread), and the first to claim the ending decides the exit status. A group
// signal is queued for the service before the tool's death can be seen, so it always wins.

// Blocks the stop signals in the calling thread, and so in every thread started later, and starts
// the signal watcher: a thread named "signals" that calls `stop` with the first of them unless
// the main task has claimed the ending. `stop` ends the process. Raises std::runtime_error when
// the signals cannot be watched. Main thread, before any other thread starts; once.
void startSignalWatcher(void (*stop)(int signalNumber));

// For the main task just before it ends the process itself (a fatal failure, or serving that
// ended): returns with the ending claimed when no stop signal has arrived (later ones are then
// ignored). Otherwise never returns: a signal that the watcher has not taken yet is handed to
// `stop` right here, and one that it has taken is left to it. Main task, after
// startSignalWatcher.
void yieldToStop();
