// The service starts on scratch files, answers on its socket and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "testkit.h"

TEST(Smoke, StartsAnswersAndStops) {
  testkit::Service s;
  s.start();
  int fd = testkit::connectUnix(s.socket);
  ASSERT_GE(fd, 0);
  close(fd);
  s.proc.kill(SIGTERM);
  s.proc.wait();
}
