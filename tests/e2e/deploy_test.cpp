// The deployment as an operator sets it up: the front server in front of the socket, access
// only for the account it runs as, and the installed files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "deployment.h"

namespace fs = std::filesystem;

namespace {

struct Deployed : ::testing::Test {
  e2e::Deployment d;
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(d.start()); }
};

TEST_F(Deployed, HealthAnswersThroughTheFrontServer) {
  testkit::Response r = e2e::frontGet(d.front.port, "/health");
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, "healthy");
  // Answered by the service, not by the front server itself.
  EXPECT_TRUE(d.service.waitForErr("GET /health @\n", 2000)) << d.log();
}

TEST_F(Deployed, ExamplePageShowsTwoDifferentFruits) {
  auto names = e2e::fruitNames(d.fruits);
  ASSERT_GE(names.size(), 2u);
  for (int i = 0; i < 3; ++i) {
    testkit::Response r = e2e::frontGet(d.front.port, "/");
    ASSERT_EQ(r.status, 200) << r.raw << d.log();
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_EQ(e2e::namesIn(e2e::pageText(r.body), names).size(), 2u) << r.body;
  }
}

TEST_F(Deployed, OnlyTheGrantedAccountReachesTheSocket) {
  // The front server's workers are the granted account, so the ACL entry is what lets them in.
  // The master listens before it forks them, and each is root until it switches: wait for that.
  std::vector<uid_t> workers;
  for (int i = 0; i < 3000 * testkit::timeScale(); ++i) {
    workers = e2e::childUids(d.front.proc.pid);
    if (!workers.empty() && std::find(workers.begin(), workers.end(), 0u) == workers.end()) break;
    usleep(10000);
  }
  ASSERT_FALSE(workers.empty());
  for (uid_t uid : workers) EXPECT_EQ(uid, e2e::uidOf("www-data"));

  struct Case {
    const char* user;
    int errnoWanted;
  } cases[] = {{"www-data", 0}, {"nobody", EACCES}};
  for (auto& c : cases) EXPECT_EQ(e2e::connectAs(c.user, d.socket), c.errnoWanted) << c.user;
}

TEST_F(Deployed, FrontServerReusesOneConnectionToTheService) {
  std::vector<unsigned long> first;
  for (int i = 0; i < 5; ++i) {
    testkit::Response r = e2e::frontGet(d.front.port, "/health");
    ASSERT_EQ(r.status, 200) << r.raw;
    auto open = e2e::openConnections(d.socket);
    if (i == 0) first = open;
    ASSERT_EQ(open.size(), 1u) << "after request " << i + 1;
    EXPECT_EQ(open, first) << "a new connection for request " << i + 1;
  }
}

// `cmake --install` into a scratch prefix: the daemon, the units pointing at it, the examples,
// and nothing outside the prefix (the account's sysusers entry once went to the host's
// /usr/local).
TEST(Install, PutsBinaryUnitAndExamplesInPlace) {
  testkit::TempDir prefix;
  std::string cmake = e2e::onPath("cmake");
  ASSERT_FALSE(cmake.empty());
  testkit::Proc install =
      testkit::start(cmake, {"--install", PB_BUILD_DIR, "--prefix", prefix.path});
  ASSERT_EQ(install.wait(60000), 0) << install.out() << install.err();
  for (auto& line : testkit::lines(install.out())) {
    bool installed = line.starts_with("-- Installing: ") || line.starts_with("-- Up-to-date: ");
    EXPECT_TRUE(!installed || line.substr(15).starts_with(prefix.path + "/"))
        << "outside the prefix: " << line;
  }

  std::string bin = prefix / "sbin/pairbooth";
  std::string unit = prefix / "lib/systemd/system/pairbooth.service";
  std::string share = prefix / "share/pairbooth";
  for (auto& path :
       {bin, prefix / "bin/pairbooth-check-template", unit,
        prefix / "lib/systemd/system/pairbooth@.service", prefix / "lib/sysusers.d/pairbooth.conf",
        prefix / "sbin/pairbooth-instances", prefix / "share/man/man8/pairbooth-instances.8",
        prefix / "share/man/man8/pairbooth.8", prefix / "share/man/man1/pairbooth-check-template.1",
        share + "/fruits.json", share + "/templates/vote.html", share + "/nginx/pairbooth.conf",
        share + "/nginx/pairbooth-instances.conf", share + "/default/pairbooth"})
    EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_EQ(testkit::readFile(share + "/templates/vote.html"),
            testkit::readFile(testkit::sourceDir() + "/examples/templates/vote.html"));
  // The settings file shows the defaults of this prefix.
  std::string settings = testkit::readFile(share + "/default/pairbooth");
  EXPECT_NE(settings.find("#PAIRBOOTH_FRUITS=" + share + "/fruits.json\n"), std::string::npos)
      << settings;

  testkit::Proc help = testkit::start(bin, {"-h"});
  EXPECT_EQ(help.wait(), 0);
  EXPECT_NE(help.err().find("Usage of " + bin + ":"), std::string::npos) << help.err();
  // The operator's command carries the version of the build.
  testkit::Proc version = testkit::start(prefix / "sbin/pairbooth-instances", {"--version"});
  EXPECT_EQ(version.wait(), 0) << version.err();
  EXPECT_EQ(version.out(), "pairbooth-instances " PB_PROJECT_VERSION "\n");

  std::string text = testkit::readFile(unit);
  for (auto& want :
       {"ExecStart=" + bin + " ", "Environment=PAIRBOOTH_FRUITS=" + share + "/fruits.json\n",
        "Environment=PAIRBOOTH_TEMPLATE=" + share + "/templates\n",
        std::string("Environment=PAIRBOOTH_USERS=www-data\n"), std::string("User=pairbooth"),
        std::string("RuntimeDirectory=%N")})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(testkit::readFile(prefix / "lib/systemd/system/pairbooth@.service"), text)
      << "the template of the instances is the same text";
  EXPECT_EQ((text + settings).find("@PB_"), std::string::npos) << "a placeholder was left:\n"
                                                               << text << settings;

  std::string analyze = e2e::onPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed; unit not verified";
  // The scratch prefix's man page is not where man(1) looks, so Documentation= is not opened.
  for (auto& path : {unit, prefix / "lib/systemd/system/pairbooth@.service"}) {
    testkit::Proc verify = testkit::start(analyze, {"verify", "--man=no", path});
    EXPECT_EQ(verify.wait(60000), 0) << path << verify.out() << verify.err();
    EXPECT_EQ(verify.err(), "") << path;
  }
}

}  // namespace
