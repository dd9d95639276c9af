#include "log/log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace {

TEST(SystemTexts, LowerCaseDescriptions) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {systemErrorText(ENOENT), "no such file or directory"},
      {systemErrorText(EADDRINUSE), "address already in use"},
      {systemErrorText(EINVAL), "invalid argument"},
      {systemErrorText(EACCES), "permission denied"},
      {systemErrorText(EIO), "input/output error"},
      {systemErrorText(99999), "errno 99999"},
      {signalText(SIGINT), "interrupt"},
      {signalText(SIGTERM), "terminated"},
      {signalText(SIGKILL), "killed"},
      {signalText(SIGSEGV), "segmentation fault"},
      {signalText(SIGXCPU), "CPU time limit exceeded"},
      {signalText(SIGIO), "I/O possible"},
      {signalText(1000), "signal 1000"},
  };
  for (auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(LogEscape, ControlBytesOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"/health", "/health"},
      {"a\nb", "a\\x0Ab"},
      {std::string("\0x", 2), "\\x00x"},
      {"tail\x1F", "tail\\x1F"},
      {"\x7F\x7F", "\\x7F\\x7F"},
      {"\t \r", "\\x09 \\x0D"},
      {"caf\xC3\xA9 \x80", "caf\xC3\xA9 \x80"},  // bytes above 0x7F stay as they are
  };
  for (auto& c : cases) EXPECT_EQ(logEscape(c.in), c.want) << c.in;
}

}  // namespace
