#include "file/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "sys/sys.h"

namespace file {

namespace {

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(const char* op, const std::string& path, const std::string& reason) {
  throw std::runtime_error(std::string(op) + " " + path + ": " + reason);
}

}  // namespace

void readWholeInto(const std::string& path, const ReadLimits& limits, std::string& into) {
  Descriptor f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | (limits.regularOnly ? O_NONBLOCK : 0))};
  if (f.fd < 0) fail("open", path, sys::systemErrorText(errno));
  struct stat st;
  bool known = ::fstat(f.fd, &st) == 0;
  if (known && S_ISDIR(st.st_mode)) fail("read", path, sys::systemErrorText(EISDIR));
  if (limits.regularOnly && !(known && S_ISREG(st.st_mode)))
    fail("read", path, known ? "not a regular file" : sys::systemErrorText(errno));
  bool regular = known && S_ISREG(st.st_mode);
  if (regular && static_cast<uint64_t>(st.st_size) > limits.maxBytes)
    fail("read", path, sys::systemErrorText(EFBIG));

  // Read straight into the string: a regular file's size asks for one read of all of it and a
  // short one that finds its end (or the first bytes it grew by); anything else, and what a
  // file grew by, goes in steps of 64 KiB. Bytes the string must gain are zeroed first, so the
  // steps stay small where the string keeps its room from one call to the next.
  size_t used = 0;
  size_t expected = regular ? static_cast<size_t>(st.st_size) : 0;
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    size_t room = limits.maxBytes - used;
    size_t want = used < expected ? expected - used + 1 : used == expected && used ? 512 : 65536;
    if (want > room) want = room + 1;
    if (into.size() < used + want) into.resize(used + want);
    ssize_t n = ::read(f.fd, into.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path, sys::systemErrorText(errno));
    }
    if (n == 0) {
      into.resize(used);
      return;
    }
    if (static_cast<size_t>(n) > room) fail("read", path, sys::systemErrorText(EFBIG));
    used += static_cast<size_t>(n);
  }
}

std::string readWhole(const std::string& path, const ReadLimits& limits) {
  std::string text;
  readWholeInto(path, limits, text);
  return text;
}

}  // namespace file
