#include "startup/lifecycle.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

void raiseOpenFilesLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

void removeStaleSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode))
    (void)::unlink(path.c_str());
  else if (S_ISDIR(st.st_mode))
    (void)::rmdir(path.c_str());  // fails, as it should, unless the directory is empty
}

std::unique_ptr<http::Listener> listenPrivate(const std::string& path) {
  // umask is process-wide; this runs before any other thread exists, so nothing else creates
  // a file under the narrowed mask.
  mode_t saved = ::umask(0077);
  try {
    auto listener = http::listenUnix(path);
    ::umask(saved);
    return listener;
  } catch (...) {
    ::umask(saved);
    throw;
  }
}
