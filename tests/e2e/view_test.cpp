// The local view (`make view`, scripts/view) in front of a running service, and the shipped
// server block next to Debian's default site.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "deployment.h"

namespace fs = std::filesystem;

namespace {

// Bounds a hang only; generous for a busy machine.
constexpr int hangLimitMs = 30000;

bool listening(int port, const testkit::Proc& proc) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hangLimitMs);
  while (std::chrono::steady_clock::now() < deadline &&
         const_cast<testkit::Proc&>(proc).running()) {
    int fd = e2e::connectTcp(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(View, ServesThePageAndHealthThroughLocalNginx) {
  if (e2e::onPath("nginx").empty() && !fs::exists("/usr/sbin/nginx"))
    GTEST_SKIP() << "nginx is missing: run scripts/setup view";
  // As root the service grants www-data, and the view's workers must run as that account to get
  // in; otherwise both are the caller.
  std::string runUser = geteuid() == 0 ? "www-data" : testkit::currentUser();
  testkit::Service s;
  ASSERT_EQ(chmod(s.dir.path.c_str(), 0711), 0);
  ASSERT_NO_FATAL_FAILURE(s.start({"--users", runUser}));

  testkit::TempDir viewDir;
  testkit::Proc view;
  int port = 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = e2e::freePort();
    ASSERT_NE(port, 0);
    testkit::ProcOptions options;
    options.env = {"SOCKET=" + s.socket, "VIEW_PORT=" + std::to_string(port),
                   "VIEW_DIR=" + viewDir.path, "RUN_USER=" + runUser};
    view = testkit::start(testkit::sourceDir() + "/scripts/view", {}, options);
    if (listening(port, view)) break;
    ASSERT_NE(view.err().find("Address already in use"), std::string::npos)
        << "the view did not come up:\n"
        << view.err();
  }
  ASSERT_TRUE(view.running()) << view.err();

  testkit::Response health = e2e::frontGet(port, "/health");
  EXPECT_EQ(health.status, 200) << health.raw;
  EXPECT_EQ(health.body, "healthy");
  testkit::Response page = e2e::frontGet(port, "/");
  EXPECT_EQ(page.status, 200) << page.raw;
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  EXPECT_EQ(e2e::namesIn(page.body, {"apple", "pear"}).size(), 2u) << page.body;
  // Both reached the service, through the account that its socket admits.
  EXPECT_TRUE(s.proc.waitForErr("GET /health @\n")) << s.log();
  EXPECT_TRUE(s.proc.waitForErr("GET / @\n")) << s.log();
  auto workers = e2e::childUids(view.pid);  // the script became nginx's master
  ASSERT_FALSE(workers.empty());
  for (uid_t uid : workers) EXPECT_EQ(uid, e2e::uidOf(runUser));
  // Its configuration lives in its own folder.
  EXPECT_TRUE(fs::exists(viewDir / "nginx.conf"));

  view.kill(SIGTERM);
  EXPECT_EQ(view.wait(hangLimitMs), 0) << view.err();
  EXPECT_LT(e2e::connectTcp(port), 0) << "still listening after the stop";
}

TEST(ServerBlock, SitsNextToDebiansDefaultSite) {
  // The shipped block and Debian's default site in one nginx configuration: nginx must accept
  // it without a warning (a second `server_name _` on port 80 gives "conflicting server name").
  const std::string defaultSite = "/etc/nginx/sites-available/default";
  std::string nginx = e2e::onPath("nginx");
  if (nginx.empty()) nginx = "/usr/sbin/nginx";
  if (!fs::exists(nginx) || !fs::exists(defaultSite))
    GTEST_SKIP() << "nginx or its default site is missing: run scripts/setup test";
  if (geteuid() != 0) GTEST_SKIP() << "nginx -t checks its user as root only";
  testkit::TempDir prefix;
  fs::create_directories(prefix / "tmp");
  std::string conf = "pid " + prefix.path +
                     "/nginx.pid;\nevents {}\nhttp {\n  access_log off;\n"
                     "  client_body_temp_path " +
                     prefix.path +
                     "/tmp/body;\n"
                     "  proxy_temp_path " +
                     prefix.path +
                     "/tmp/proxy;\n"
                     "  fastcgi_temp_path " +
                     prefix.path +
                     "/tmp/fastcgi;\n"
                     "  uwsgi_temp_path " +
                     prefix.path +
                     "/tmp/uwsgi;\n"
                     "  scgi_temp_path " +
                     prefix.path +
                     "/tmp/scgi;\n"
                     "  include " +
                     defaultSite +
                     ";\n"
                     "  include " +
                     testkit::sourceDir() + "/deploy/nginx/pairbooth.conf;\n}\n";
  testkit::writeFile(prefix / "nginx.conf", conf);
  testkit::Proc check =
      testkit::start(nginx, {"-t", "-p", prefix.path, "-c", prefix / "nginx.conf", "-e", "stderr"});
  EXPECT_EQ(check.wait(hangLimitMs), 0) << check.err();
  EXPECT_EQ(check.err().find("[warn]"), std::string::npos) << check.err();
  EXPECT_EQ(check.err().find("[emerg]"), std::string::npos) << check.err();
  EXPECT_NE(check.err().find("test is successful"), std::string::npos) << check.err();
}

}  // namespace
