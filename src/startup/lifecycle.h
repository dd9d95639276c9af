// The pieces of start-up that touch the process and the socket file.
#pragma once

#include <memory>
#include <string>

#include "http/http.h"

// Raises the soft limit on open files to the hard limit, so that connections are not cut at the
// usual default of 1024. Failures are ignored. Main thread, before any other thread.
void raiseOpenFilesLimit();

// Clears the way for the socket: removes a socket file left at `path`, or an empty directory.
// Anything else there is the operator's and stays, so that listening then fails. Failures are
// ignored.
void removeStaleSocket(const std::string& path);

// Listens on `path` with the socket file born as 0700 (bound under umask 0077, which is then
// restored). Throws std::runtime_error with the listen error's text. Main thread, while it is
// the only thread.
std::unique_ptr<http::Listener> listenPrivate(const std::string& path);
