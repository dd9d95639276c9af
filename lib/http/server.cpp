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
std::string_view Header::get(std::string_view) const { return {}; }
bool Header::has(std::string_view) const { return false; }
void Header::set(std::string, std::string) {}
void Header::add(std::string, std::string) {}
void Header::del(std::string_view) {}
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
