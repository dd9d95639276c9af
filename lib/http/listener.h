// The accept loop's pure helpers (listener.cpp): its retry delays and the peer texts of what
// it accepts. Private to lib/http; any thread.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <string>

namespace http {

// The wait before retrying after a passing accept failure: 5ms after the first (`previous` 0),
// doubling after each further one in a row, at most 1s.
std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous);

// A delay as printed in the log: "5ms", "640ms", "1s".
std::string formatDelay(std::chrono::milliseconds delay);

// The peer address text of an accepted connection from its zero-filled address: "@" for an
// unnamed peer, "@name" for an abstract name, else the bound path.
std::string peerText(const sockaddr_un& addr);

}  // namespace http
