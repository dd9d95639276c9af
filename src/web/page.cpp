#include "web/page.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "log/log.h"

namespace {

[[noreturn]] void throwFileError(const char* op, const std::string& path, int error) {
  throw std::runtime_error(std::string(op) + " " + path + ": " + systemErrorText(error));
}

tmpl::Value fruitValue(const Fruit& f) {
  return tmpl::record(
      "Fruit",
      {{"Name", tmpl::Value{f.Name}}, {"Img", tmpl::Value{f.Img}}, {"Elo", tmpl::Value{f.Elo}}});
}

}  // namespace

std::string readTemplateFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throwFileError("open", path, errno);
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      throwFileError("read", path, error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

tmpl::Template loadVoteTemplate(const std::string& templateDir) {
  return tmpl::parse("vote.html", readTemplateFile(templateDir + "/vote.html"));
}

tmpl::Value voteData(const Fruit& one, const Fruit& two) {
  return tmpl::list({fruitValue(one), fruitValue(two)});
}
