#include "file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "testkit.h"

namespace {

namespace fs = std::filesystem;
using testkit::failure;

// Files that are not ordinary, read with and without the limits: each read ends at once with the
// content or with a message naming the path and the reason, and leaves no descriptor open.
TEST(ReadWhole, OrdinaryAndHostileFiles) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "page", "<p>{{.}}</p>\n");
  testkit::writeFile(dir / "empty", "");
  testkit::writeFile(dir / "limit", std::string(1000, 'x'));
  testkit::writeFile(dir / "over", std::string(1001, 'x'));
  fs::create_directory(dir / "adir");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "page", dir / "link");
  {
    // Sparse: a gigabyte of holes, nothing on disk.
    int fd = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(1) << 30), 0);
    close(fd);
  }
  testkit::writeFile(dir / "secret", "x");
  chmod((dir / "secret").c_str(), 0);
  bool root = geteuid() == 0;  // root reads a file of mode 0 all the same

  const file::ReadLimits any;
  const file::ReadLimits strict{.regularOnly = true, .maxBytes = 1000};
  const file::ReadLimits capped{.regularOnly = false, .maxBytes = 1000};
  struct Case {
    std::string path;
    file::ReadLimits limits;
    std::string want;  // the content, or "!" and the message
  };
  const Case cases[] = {
      {dir / "page", strict, "<p>{{.}}</p>\n"},
      {dir / "link", strict, "<p>{{.}}</p>\n"},
      {dir / "empty", strict, ""},
      {dir / "limit", strict, std::string(1000, 'x')},
      {dir / "over", strict, "!read " + dir / "over" + ": file too large"},
      {dir / "over", any, std::string(1001, 'x')},
      {dir / "sparse", strict, "!read " + dir / "sparse" + ": file too large"},
      {dir / "fifo", strict, "!read " + dir / "fifo" + ": not a regular file"},
      {dir / "zero", strict, "!read " + dir / "zero" + ": not a regular file"},
      {dir / "zero", capped, "!read " + dir / "zero" + ": file too large"},
      {"/dev/null", strict, "!read /dev/null: not a regular file"},
      {"/dev/null", any, ""},
      {dir / "adir", strict, "!read " + dir / "adir" + ": is a directory"},
      {dir / "adir", any, "!read " + dir / "adir" + ": is a directory"},
      {dir / "none", strict, "!open " + dir / "none" + ": no such file or directory"},
      {dir / "page/x", any, "!open " + dir / "page/x" + ": not a directory"},
      {dir / "secret", strict, root ? "x" : "!open " + dir / "secret" + ": permission denied"},
  };
  size_t before = testkit::usage(getpid()).fds;
  // readWholeInto gets one string for all the cases, so each read lands on what the one before
  // left: longer, shorter or the remains of a failure.
  std::string reused(5000, '#');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.limits.regularOnly ? " (regular only)" : ""));
    std::string got;
    std::string message = failure([&] { got = file::readWhole(c.path, c.limits); });
    std::string intoMessage = failure([&] { file::readWholeInto(c.path, c.limits, reused); });
    if (c.want.starts_with("!")) {
      EXPECT_EQ("!" + message, c.want);
      EXPECT_EQ("!" + intoMessage, c.want);
    } else {
      EXPECT_EQ(message, "(no failure)");
      EXPECT_EQ(got, c.want);
      EXPECT_EQ(intoMessage, "(no failure)");
      EXPECT_EQ(reused, c.want);
    }
    EXPECT_EQ(testkit::usage(getpid()).fds, before) << "a descriptor was left open";
  }
}

// A FIFO with a writer is read to its end when the caller accepts any file (the fruits file may
// be one).
TEST(ReadWhole, FifoWithAWriterIsReadToItsEnd) {
  testkit::TempDir dir;
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got, message;
  std::thread reader([&] { message = failure([&] { got = file::readWhole(fifo); }); });
  // A writer's open succeeds once the reader has opened its end.
  int writer = -1;
  for (int i = 0; i < 1000 * testkit::timeScale() && writer < 0; ++i) {
    writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) usleep(10000);
  }
  ASSERT_GE(writer, 0) << "the reader never opened the FIFO";
  EXPECT_EQ(write(writer, "[]", 2), 2);
  close(writer);
  reader.join();
  EXPECT_EQ(message, "(no failure)");
  EXPECT_EQ(got, "[]");
}

}  // namespace
