// Unix-domain listening sockets.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "http/http.h"

namespace http {

std::unique_ptr<Listener> listenUnix(const std::string& path) {
  auto l = std::make_unique<Listener>();
  l->path = path;
  l->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path)
    throw std::runtime_error("listen unix " + path + ": bind: invalid argument");
  memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(l->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("listen unix " + path + ": bind: " + strerror(errno));
  if (::listen(l->fd, 128) != 0)
    throw std::runtime_error("listen unix " + path + ": listen: " + strerror(errno));
  return l;
}

void closeListener(Listener& l) {
  if (l.closed.exchange(true)) return;
  ::shutdown(l.fd, SHUT_RDWR);
  ::unlink(l.path.c_str());
  ::close(l.fd);
}

}  // namespace http
