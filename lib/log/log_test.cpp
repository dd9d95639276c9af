#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "testkit.h"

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

// Standard error sent to a scratch file for the scope; what reached it so far.
struct CapturedErr {
  testkit::TempDir dir;
  std::string path = dir / "err";
  int saved = dup(STDERR_FILENO);
  CapturedErr() {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedErr() {
    dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  std::string text() const { return testkit::readFile(path); }
};

TEST(LogHold, HeldLinesWaitForOneWriteAndNestedHoldsKeepTheirOwn) {
  CapturedErr err;
  std::string outer, inner;
  {
    LogHold hold(outer);
    logPrint("first", 1);
    {
      LogHold nested(inner);
      logPrint("dropped");
    }
    logPrint("second");
    EXPECT_EQ(err.text(), "");  // nothing written while held
  }
  logPrint("direct");
  EXPECT_TRUE(testkit::isLogLine(err.text().substr(0, err.text().size() - 1), "", "direct"))
      << err.text();
  auto lines = testkit::lines(outer);
  ASSERT_EQ(lines.size(), 2u) << outer;
  EXPECT_TRUE(testkit::isLogLine(lines[0], "", "first 1")) << lines[0];
  EXPECT_TRUE(testkit::isLogLine(lines[1], "", "second")) << lines[1];
  EXPECT_TRUE(testkit::isLogLine(testkit::lines(inner).at(0), "", "dropped")) << inner;

  logWrite(outer);
  auto written = testkit::lines(err.text());
  ASSERT_EQ(written.size(), 3u) << err.text();
  EXPECT_TRUE(testkit::isLogLine(written[1], "", "first 1"));
  EXPECT_TRUE(testkit::isLogLine(written[2], "", "second"));
}

}  // namespace
