/*
 * Computes the accept loop's next retry delay and prints delays, in seconds only when they are
 * whole.
 */
#include "http/wire.h"

#include <algorithm>

namespace http {

std::chrono::milliseconds nextAcceptDelay(std::chrono::milliseconds previous) {
  using std::chrono::milliseconds;
  return previous.count() ? std::min(previous * 2, milliseconds(1000)) : milliseconds(5);
}

std::string formatDelay(std::chrono::milliseconds d) {
  // 2000 prints as "2s", but 1500 as "1500ms".
  if (d.count() >= 1000 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

}  // namespace http
