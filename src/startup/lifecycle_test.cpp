/*
 * Runs listenPrivate and removeStaleSocket against real files in a temporary directory made for
 * each test. The first must give its socket file owner-only rights and put the umask back, whether
 * it succeeds or throws. The second must clear leftovers without touching data. The umask belongs
 * to the whole process, so both umask tests put back the value they found.
 */
#include "startup/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include "testkit.h"

namespace {

namespace fs = std::filesystem;

TEST(ListenPrivate, SocketIsBornOwnerOnlyAndUmaskIsRestored) {
  testkit::TempDir s;
  std::string path = s.path + "/s.sock";
  mode_t before = umask(0);  // the most permissive: the file would be 0777 without the guard
  auto l = listenPrivate(path);
  // Setting a umask returns the one in force, so this call both reads what listenPrivate left and
  // undoes the test's own change.
  mode_t after = umask(before);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(after, 0u);
  http::closeListener(*l);
}

TEST(ListenPrivate, UmaskIsRestoredAfterAFailure) {
  testkit::TempDir s;
  mode_t before = umask(0022);
  EXPECT_THROW(listenPrivate(s.path + "/missing/s.sock"), std::runtime_error);
  EXPECT_EQ(umask(before), 0022u);
}

TEST(RemoveStaleSocket, OnlySocketsAndEmptyDirectoriesGo) {
  testkit::TempDir s;
  std::string sock = s.path + "/sock", empty = s.path + "/empty", full = s.path + "/full",
              file = s.path + "/file", link = s.path + "/link";
  {
    auto l = listenPrivate(sock);
    close(l->fd);  // leaves the file behind, as a killed process does
  }
  fs::create_directory(empty);
  fs::create_directory(full);
  std::ofstream(full + "/keep") << "x";
  std::ofstream(file) << "operator data";
  fs::create_symlink(file, link);

  // None of these calls may throw, not even for the full directory or the missing path.
  for (auto& p : {sock, empty, full, file, link, s.path + "/missing"}) removeStaleSocket(p);

  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(empty)));
  EXPECT_TRUE(fs::exists(full + "/keep"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
  // symlink_status looks at the link itself; a plain status would follow it to the file and hide a
  // link that was replaced.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
}

}  // namespace
