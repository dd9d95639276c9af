// The lingering close: a socket whose sending side is shut is closed 500 ms later, so that the
// peer reads the answer before the close can reset it. Knows descriptors only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace http {

struct Lingerer {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::pair<std::chrono::steady_clock::time_point, int>> queue;
};

// Starts the thread that closes the lingering sockets; it runs until the process ends, so the
// lingerer must live as long. Failure to start is ignored (sockets then stay open).
void startLingerer(Lingerer& l);

// Shuts the socket's sending side and hands it to the lingerer, which closes it. Any thread.
void lingerClose(Lingerer& l, int fd);

}  // namespace http
