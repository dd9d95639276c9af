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

std::string readWhole(const std::string& path, const ReadLimits& limits) {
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

  std::string text;
  if (regular) text.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    size_t room = limits.maxBytes - text.size();
    size_t want = room < sizeof buffer ? room + 1 : sizeof buffer;
    ssize_t n = ::read(f.fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", path, sys::systemErrorText(errno));
    }
    if (n == 0) return text;
    if (static_cast<size_t>(n) > room) fail("read", path, sys::systemErrorText(EFBIG));
    text.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace file
