// Placeholder server: answers every connection with a plain 404 until the real one lands.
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

void Router::handle(std::string pattern, Handler handler) {
  routes.emplace_back(std::move(pattern), std::move(handler));
}

void serve(Listener& l, const Router&) {
  for (;;) {
    int c = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    static const char answer[] =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, answer, sizeof answer - 1);
    ::close(c);
  }
}

}  // namespace http

namespace http {
static Header placeholderHeader;
Header& ResponseWriter::header() { return placeholderHeader; }
void ResponseWriter::writeHeader(int) {}
void ResponseWriter::write(std::string_view) {}
size_t readBody(Request&, char*, size_t) { return 0; }
Form parseForm(Request&) { return {}; }
std::string_view formValue(const Form& form, std::string_view key) {
  for (auto& [k, v] : form)
    if (k == key) return v;
  return {};
}
}  // namespace http
