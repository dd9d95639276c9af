// The Debian package as an operator meets it: built with `scripts/deb` (lintian errors fail it),
// installed with apt into a fresh Debian 12 tree, and then its files, its user, its unit and the
// installed service on the installed example, all inside that tree. Needs root (chroot) and the
// Debian mirror; the bare tree is bootstrapped once per build folder and copied for every run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "testkit.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Bounds a hang only: a package build or an apt run on a busy machine can take minutes.
constexpr int longLimitMs = 15 * 60 * 1000;
constexpr int shortLimitMs = 60 * 1000;

struct Ran {
  int status;
  std::string out, err;
};

Ran run(const std::string& program, const std::vector<std::string>& args,
        int timeoutMs = shortLimitMs, std::vector<std::string> env = {}) {
  testkit::ProcOptions options;
  options.env = std::move(env);
  testkit::Proc p = testkit::start(program, args, options);
  int status = p.wait(timeoutMs);
  return {status, p.out(), p.err()};
}

void phase(const char* what, Clock::time_point since) {
  auto s = std::chrono::duration<double>(Clock::now() - since).count();
  std::cout << "package test: " << what << " took " << s << " s" << std::endl;
}

std::vector<std::string> split(const std::string& text, char at) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t i; (i = text.find(at, from)) != std::string::npos; from = i + 1)
    parts.push_back(text.substr(from, i - from));
  parts.push_back(text.substr(from));
  return parts;
}

// One installation shared by the tests below: building and installing take most of the time.
struct Installed : ::testing::Test {
  static inline testkit::TempDir* scratch = nullptr;
  static inline std::string root, deb;
  static inline std::string skipReason, failure;

  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skipReason = "the package test installs into a chroot and needs root";
      return;
    }
    scratch = new testkit::TempDir;
    auto start = Clock::now();
    Ran built = run(testkit::sourceDir() + "/scripts/deb", {scratch->path + "/out"}, longLimitMs,
                    {"JOBS=4"});
    phase("scripts/deb (build and lintian)", start);
    if (built.status != 0) {
      failure = "scripts/deb failed:\n" + built.err;
      return;
    }
    deb = split(built.out, '\n').front();

    start = Clock::now();
    Ran base = run(testkit::sourceDir() + "/scripts/debian-root", {PB_PACKAGE_BASE}, longLimitMs);
    phase("the bare Debian 12 tree (bootstrapped on the first run only)", start);
    if (base.status == 3) {
      skipReason = "debootstrap cannot reach the Debian mirror:\n" + base.err;
      return;
    }
    if (base.status != 0) {
      failure = "scripts/debian-root failed:\n" + base.err;
      return;
    }

    start = Clock::now();
    root = scratch->path + "/root";
    Ran copied = run("/bin/cp", {"-a", PB_PACKAGE_BASE, root}, longLimitMs);
    if (copied.status != 0) {
      failure = "cannot copy the bare tree:\n" + copied.err;
      return;
    }
    // Packages must not start their services inside the tree (nginx would take port 80).
    testkit::writeFile(root + "/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n");
    chmod((root + "/usr/sbin/policy-rc.d").c_str(), 0755);
    fs::copy_file(deb, root + "/tmp/" + fs::path(deb).filename().string());
    std::vector<std::string> env = {"DEBIAN_FRONTEND=noninteractive", "LC_ALL=C"};
    Ran update = run("/usr/sbin/chroot", {root, "apt-get", "update"}, longLimitMs, env);
    if (update.status != 0) {
      failure = "apt-get update in the tree failed:\n" + update.out + update.err;
      return;
    }
    // What an operator types, with -y: apt takes a file path and fetches its dependencies.
    Ran install =
        run("/usr/sbin/chroot",
            {root, "apt-get", "install", "-y", "/tmp/" + fs::path(deb).filename().string()},
            longLimitMs, env);
    phase("apt-get install into a copy of the tree", start);
    if (install.status != 0) failure = "apt-get install failed:\n" + install.out + install.err;
  }

  static void TearDownTestSuite() {
    delete scratch;  // the tree has no mounts, so removing it removes only its files
    scratch = nullptr;
  }

  void SetUp() override {
    if (!skipReason.empty()) GTEST_SKIP() << skipReason;
    ASSERT_EQ(failure, "");
  }

  static Ran inTree(const std::vector<std::string>& command, int timeoutMs = shortLimitMs) {
    std::vector<std::string> args = {root};
    args.insert(args.end(), command.begin(), command.end());
    return run("/usr/sbin/chroot", args, timeoutMs, {"LC_ALL=C"});
  }
};

TEST_F(Installed, FilesAreInPlace) {
  std::string arch = run("/usr/bin/dpkg", {"--print-architecture"}).out;
  arch = arch.substr(0, arch.find('\n'));
  EXPECT_EQ(fs::path(deb).filename(), "pairbooth_" PB_PROJECT_VERSION "_" + arch + ".deb");
  for (const char* path :
       {"/usr/bin/pairbooth", "/usr/bin/pairbooth-check-template", "/usr/bin/pairbooth-votes",
        "/lib/systemd/system/pairbooth.service", "/usr/lib/sysusers.d/pairbooth.conf",
        "/etc/nginx/sites-available/pairbooth", "/usr/share/pairbooth/fruits.json",
        "/usr/share/pairbooth/templates/vote.html", "/usr/share/man/man1/pairbooth.1.gz",
        "/usr/share/man/man1/pairbooth-check-template.1.gz",
        "/usr/share/man/man1/pairbooth-votes.1.gz", "/usr/share/doc/pairbooth/copyright"})
    EXPECT_TRUE(fs::is_regular_file(root + path)) << path;
  EXPECT_EQ(testkit::readFile(root + "/usr/share/pairbooth/templates/vote.html"),
            testkit::readFile(testkit::sourceDir() + "/examples/templates/vote.html"));
  EXPECT_EQ(testkit::readFile(root + "/etc/nginx/sites-available/pairbooth"),
            testkit::readFile(testkit::sourceDir() + "/deploy/nginx/pairbooth.conf"));

  Ran version = inTree({"dpkg-query", "-W", "-f=${Version}", "pairbooth"});
  EXPECT_EQ(version.out, PB_PROJECT_VERSION) << version.err;

  std::string copyright = testkit::readFile(root + "/usr/share/doc/pairbooth/copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(copyright.find("\nLicense: Expat\n"), std::string::npos) << copyright;

  // Each man page carries the version and the sections an operator looks for.
  struct Page {
    const char* file;
    std::vector<std::string> wanted;
  } pages[] = {
      {"pairbooth.1.gz",
       {"\"pairbooth " PB_PROJECT_VERSION "\"", ".SH OPTIONS", ".SH START\\-UP", ".SH LOG",
        ".SH EXIT STATUS", ".SH ENVIRONMENT", ".SH FILES", "NOTIFY_SOCKET"}},
      {"pairbooth-check-template.1.gz",
       {"\"pairbooth " PB_PROJECT_VERSION "\"", ".SH EXIT STATUS"}},
      {"pairbooth-votes.1.gz",
       {"\"pairbooth " PB_PROJECT_VERSION "\"", ".SH OPTIONS", ".SH EXIT STATUS", ".SH FILES"}},
  };
  for (auto& p : pages) {
    Ran text = run("/bin/gzip", {"-dc", root + "/usr/share/man/man1/" + p.file});
    ASSERT_EQ(text.status, 0) << p.file << text.err;
    for (auto& w : p.wanted) EXPECT_NE(text.out.find(w), std::string::npos) << p.file << ": " << w;
  }
}

TEST_F(Installed, SysusersMadeTheServiceAccount) {
  Ran user = inTree({"getent", "passwd", "pairbooth"});
  ASSERT_EQ(user.status, 0) << "no user pairbooth: " << user.err;
  auto fields = split(user.out.substr(0, user.out.find('\n')), ':');
  ASSERT_EQ(fields.size(), 7u) << user.out;
  int uid = std::stoi(fields[2]);
  EXPECT_GT(uid, 0);
  EXPECT_LT(uid, 1000) << "not a system account";
  EXPECT_EQ(fields[5], "/var/lib/pairbooth");
  EXPECT_EQ(fields[6], "/usr/sbin/nologin");
  EXPECT_EQ(inTree({"getent", "group", "pairbooth"}).status, 0);
}

TEST_F(Installed, UnitVerifiesAndIsEnabled) {
  std::string unit = testkit::readFile(root + "/lib/systemd/system/pairbooth.service");
  for (const char* want :
       {"Type=notify\n", "RestartPreventExitStatus=1\n", "ExecStart=/usr/bin/pairbooth ",
        "--fruits /usr/share/pairbooth/fruits.json", "--template /usr/share/pairbooth/templates"})
    EXPECT_NE(unit.find(want), std::string::npos) << want << "\n" << unit;
  // The man page of Documentation= is checked above; the tree has no man(1) to open it with.
  Ran verify = inTree({"systemd-analyze", "verify", "--man=no", "pairbooth.service"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
  EXPECT_EQ(verify.err, "");
  EXPECT_TRUE(
      fs::is_symlink(root + "/etc/systemd/system/multi-user.target.wants/pairbooth.service"))
      << "the package did not enable the unit";
}

TEST_F(Installed, ServerBlockSitsBesideTheDefaultSite) {
  if (!fs::exists(root + "/usr/sbin/nginx")) GTEST_SKIP() << "apt left out nginx (a Recommends)";
  fs::create_symlink("../sites-available/pairbooth", root + "/etc/nginx/sites-enabled/pairbooth");
  Ran check = inTree({"nginx", "-t"});
  fs::remove(root + "/etc/nginx/sites-enabled/pairbooth");
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err.find("[warn]"), std::string::npos) << check.err;
}

TEST_F(Installed, ServiceRunsOnTheInstalledExample) {
  // The installed binary as the installed account, on the installed fruits and page; the host
  // reaches its socket through the tree.
  fs::create_directories(root + "/srv/check");
  ASSERT_EQ(inTree({"chown", "pairbooth:pairbooth", "/srv/check"}).status, 0);
  testkit::Proc service = testkit::start(
      "/usr/sbin/chroot",
      {root, "setpriv", "--reuid=pairbooth", "--regid=pairbooth", "--init-groups",
       "/usr/bin/pairbooth", "--socket-path", "/srv/check/pairbooth.sock", "--database-path",
       "/srv/check/pairbooth.db", "--fruits", "/usr/share/pairbooth/fruits.json", "--template",
       "/usr/share/pairbooth/templates", "--users", "www-data"});
  ASSERT_TRUE(service.waitForErr("serving http...", shortLimitMs)) << service.err();
  std::string socket = root + "/srv/check/pairbooth.sock";
  testkit::Response health = testkit::get(socket, "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "healthy");
  testkit::Response page = testkit::get(socket, "/");
  EXPECT_EQ(page.status, 200) << service.err();
  EXPECT_EQ(page.header("Content-Type"), "text/html");
  EXPECT_NE(page.body.find("contestant"), std::string::npos) << page.body;
  struct stat st {};
  ASSERT_EQ(stat(socket.c_str(), &st), 0);
  // Owner only; the group bits show the access list's mask, which the entry for www-data opened.
  EXPECT_EQ(st.st_mode & 0707, 0700u);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(
                           std::stoi(split(inTree({"id", "-u", "pairbooth"}).out, '\n').front())));
  Ran acl = inTree({"getfacl", "--omit-header", "/srv/check/pairbooth.sock"});
  EXPECT_NE(acl.out.find("user:www-data:rwx\n"), std::string::npos) << acl.out << acl.err;
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait(shortLimitMs), 0) << service.err();
  EXPECT_FALSE(fs::exists(socket));
}

// The installed counter, run by an account other than the service's, over the installed
// service's log and its live database, which it only reads. The service is found by name, in
// whichever folder of the search path the package puts it.
TEST_F(Installed, VotesCountsTheInstalledServicesLog) {
  fs::create_directories(root + "/srv/votes");
  ASSERT_EQ(inTree({"chown", "pairbooth:pairbooth", "/srv/votes"}).status, 0);
  testkit::Proc service =
      testkit::start("/usr/sbin/chroot",
                     {root, "setpriv", "--reuid=pairbooth", "--regid=pairbooth", "--init-groups",
                      "pairbooth", "--socket-path", "/srv/votes/pairbooth.sock", "--database-path",
                      "/srv/votes/pairbooth.db", "--fruits", "/usr/share/pairbooth/fruits.json",
                      "--template", "/usr/share/pairbooth/templates", "--users", "www-data"});
  ASSERT_TRUE(service.waitForErr("serving http...", shortLimitMs)) << service.err();
  std::string socket = root + "/srv/votes/pairbooth.sock";
  for (const char* target :
       {"/?contestant=kiwi", "/?contestant=apple", "/?contestant=mango", "/?contestant=apple", "/"})
    EXPECT_EQ(testkit::get(socket, target).status, 200) << target;
  testkit::writeFile(root + "/srv/votes/pairbooth.log", service.err());
  Ran counted =
      inTree({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "pairbooth-votes",
              "--json", "--database-path", "/srv/votes/pairbooth.db", "/srv/votes/pairbooth.log"});
  EXPECT_EQ(counted.status, 0) << counted.err;
  EXPECT_EQ(counted.out,
            R"({"fruits": [{"name": "apple", "votes": 2}, {"name": "kiwi", "votes": 1}, )"
            R"({"name": "banana", "votes": 0}, {"name": "blueberry", "votes": 0}, )"
            R"({"name": "cherry", "votes": 0}, {"name": "grape", "votes": 0}, )"
            R"({"name": "lemon", "votes": 0}, {"name": "orange", "votes": 0}, )"
            R"({"name": "peach", "votes": 0}, {"name": "pear", "votes": 0}, )"
            R"({"name": "strawberry", "votes": 0}, {"name": "watermelon", "votes": 0}], )"
            R"("unknown": 1, "empty": 1, "skipped": 0})"
            "\n");
  EXPECT_TRUE(service.running()) << service.err();
  service.kill(SIGTERM);
  EXPECT_EQ(service.wait(shortLimitMs), 0) << service.err();
}

TEST_F(Installed, CheckerPassesTheExampleAndFailsABrokenCopy) {
  Ran sound = inTree({"pairbooth-check-template", "/usr/share/pairbooth/templates",
                      "/usr/share/pairbooth/fruits.json"});
  EXPECT_EQ(sound.status, 0) << sound.err;
  EXPECT_EQ(sound.out + sound.err, "");
  fs::create_directories(root + "/srv/broken");
  testkit::writeFile(root + "/srv/broken/vote.html", "{{range .}}{{.name}}{{end}}");
  Ran broken = inTree({"pairbooth-check-template", "/srv/broken"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.err,
            "template: vote.html:1:13: executing \"vote.html\" at <.name>: can't evaluate field "
            "name in type Fruit\n");
}

}  // namespace
