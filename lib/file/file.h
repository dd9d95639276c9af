// Whole-file reads with the limits a caller needs against files that are not ordinary: a FIFO
// without a writer, a device that never ends, a sparse file of many gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace file {

struct ReadLimits {
  // Opened without blocking (a FIFO without a writer cannot hold the caller) and refused unless
  // it is a regular file.
  bool regularOnly = false;
  // Refused when the file holds more bytes than this.
  size_t maxBytes = SIZE_MAX;
};

// The whole content of the file at `path`. Raises std::runtime_error "open PATH: reason" or
// "read PATH: reason", the reason being the system's error text, "not a regular file" or "file
// too large"; a directory is always "read PATH: is a directory". The descriptor is closed on
// every path. Any thread.
std::string readWhole(const std::string& path, const ReadLimits& limits = {});

// The same read into `into`, whose content it replaces and whose room it keeps for the next
// call: a caller that reads a file on every request needs no allocation once the room has
// grown. Raises as readWhole, leaving `into` unspecified. Any thread.
void readWholeInto(const std::string& path, const ReadLimits& limits, std::string& into);

}  // namespace file
