#include "sys/sys.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using sys::signalText;
using sys::systemErrorText;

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

// More than a pipe holds at once: the writer waits for the reader, and every byte arrives.
TEST(WriteAll, EveryByteArrivesThroughAFullPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes;
  for (size_t i = 0; i < (1u << 20); ++i) bytes.push_back(static_cast<char>('a' + i % 23));
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  sys::writeAll(fds[1], bytes, "pipe");
  close(fds[1]);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

TEST(WriteAll, FailureNamesWhatAndWhy) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  try {
    sys::writeAll(fd, "x", "/dev/null");
    ADD_FAILURE() << "a write to a read-only descriptor succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write /dev/null: bad file descriptor");
  }
  close(fd);
  EXPECT_NO_THROW(sys::writeAll(-1, "", "nothing"));  // nothing to write: no call at all
}

// A file size limit cuts the first write short and fails the next: the bytes up to the limit are
// written, and the failure is raised rather than the short write taken for the whole.
TEST(WriteAll, AShortWriteGoesOnUntilTheFailure) {
  char path[] = "/tmp/sys_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);  // the limit's signal would end the test process
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit limit = old;
  limit.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  std::string failure = "(no failure)";
  try {
    sys::writeAll(fd, std::string(3000, 'x'), "scratch");
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(failure, "write scratch: file too large");
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 1000);
  close(fd);
}

struct Started {
  std::promise<size_t> stack;  // the stack size the thread runs with
};

void* reportStack(void* arg) {
  pthread_attr_t attr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  static_cast<Started*>(arg)->stack.set_value(size);
  return nullptr;
}

TEST(StartDetached, RunsTheEntryOnAStackOfTheGivenSize) {
  for (size_t stack : {size_t(0), size_t(8) << 20, size_t(64) << 20}) {
    Started s;
    auto got = s.stack.get_future();
    sys::startDetached(reportStack, &s, stack);
    size_t size = got.get();
    if (stack != 0) {
      EXPECT_GE(size, stack) << "asked for " << stack;
    } else {
      EXPECT_GT(size, 0u);
    }
  }
}

TEST(StartDetached, ImpossibleStackRaises) {
  Started s;
  try {
    sys::startDetached(reportStack, &s, size_t(1) << 62);
    s.stack.get_future().get();  // it ran after all: wait so that `s` outlives it
    ADD_FAILURE() << "a thread with a stack larger than the address space started";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("pthread_create: ", 0), 0u) << e.what();
  }
}

// A thread's hook runs at its first wait only, and no other thread sees it.
TEST(WaitHook, RunsOnceOnItsOwnThread) {
  int calls = 0;
  sys::WaitHook before = sys::setWaitHook({[](void* n) { ++*static_cast<int*>(n); }, &calls});
  EXPECT_EQ(before.call, nullptr);
  EXPECT_TRUE(sys::waitHookSet());
  bool elsewhere = true;
  std::thread([&] {
    elsewhere = sys::waitHookSet();
    sys::aboutToWait();
  }).join();
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(calls, 0);
  sys::aboutToWait();
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(sys::waitHookSet());
  sys::aboutToWait();
  EXPECT_EQ(calls, 1);
}

}  // namespace
