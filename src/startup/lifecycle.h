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

// Once the signal watcher runs, a stop signal and a fatal failure can meet: Ctrl-C reaches the
// access-list tool too, and the tool's death then fails the main task. The first to claim the
// ending decides the exit status; the other side waits for the process to end.

// The watcher's claim, made as soon as it has a signal; false when a failure claimed first.
// Any thread.
bool claimEnding();

// For the main task just before it ends the process itself (a fatal failure, or serving that
// ended): returns with the ending claimed, or never returns when a stop signal is pending or the
// watcher has claimed, so that the orderly stop with status 0 wins. Main task, after the
// watcher has started.
void yieldToStop();
