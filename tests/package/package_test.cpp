// The Debian package as an operator meets it: built with `scripts/deb` (lintian errors fail it),
// installed with apt into a fresh Debian 12 tree, and then its files, its user, its units and the
// installed service on the installed example, all inside that tree; then the tree booted under
// its own systemd (systemd-nspawn, private network) for what only a running system shows: the
// operator's settings, the start limit, the instances that pairbooth-instances runs behind nginx
// while they restart, grow and shrink, an upgrade under load, and remove and purge with the site
// enabled. Needs root (chroot, nspawn) and the Debian mirror; the bare tree is bootstrapped once
// per build folder and copied for every run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <string>
#include <thread>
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
    const char* jobs = getenv("JOBS");
    Ran built = run(testkit::sourceDir() + "/scripts/deb", {scratch->path + "/out"}, longLimitMs,
                    {std::string("JOBS=") + (jobs && *jobs ? jobs : "3")});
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
    if (booted) {
      // An orderly shutdown unmounts what nspawn mounted before the tree's files go.
      inBoot({"systemctl", "poweroff"});
      if (booted->wait(shortLimitMs) < 0) std::cout << "package test: nspawn killed" << std::endl;
      delete booted;
      booted = nullptr;
      init = 0;
    }
    delete scratch;  // the tree has no mounts left, so removing it removes only its files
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

  // The tree booted under its own systemd, once, by the first test that needs it; the tests
  // that follow share the running system. nspawn runs in the test's own unit (--keep-unit,
  // --register=no) with a network of its own, so the tree's nginx takes its own port 80.
  static inline testkit::Proc* booted = nullptr;
  static inline pid_t init = 0;  // the tree's PID 1, as this process sees it
  static inline std::string bootSkip, bootFailure;

  // Call through ASSERT_NO_FATAL_FAILURE, then return when IsSkipped(): it skips without
  // systemd-nspawn.
  static void boot() {
    if (!bootSkip.empty()) GTEST_SKIP() << bootSkip;
    ASSERT_EQ(bootFailure, "");
    if (booted) return;
    if (!fs::exists("/usr/bin/systemd-nspawn")) {
      bootSkip = "systemd-nspawn is missing (scripts/setup deb installs systemd-container)";
      GTEST_SKIP() << bootSkip;
    }
    // The system now acts as an operator's would: maintainer scripts start and reload units.
    fs::remove(root + "/usr/sbin/policy-rc.d");
    auto start = Clock::now();
    booted = new testkit::Proc(testkit::start(
        "/usr/bin/systemd-nspawn", {"--boot", "--directory=" + root, "--register=no", "--keep-unit",
                                    "--private-network", "--console=passive"}));
    auto deadline = Clock::now() + std::chrono::milliseconds(shortLimitMs * testkit::timeScale());
    while (init == 0 && Clock::now() < deadline && booted->running()) {
      std::string children = testkit::readFile("/proc/" + std::to_string(booted->pid) + "/task/" +
                                               std::to_string(booted->pid) + "/children");
      for (auto& child : split(children, ' '))
        if (!child.empty() && testkit::readFile("/proc/" + child + "/comm") == "systemd\n")
          init = std::stoi(child);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (init == 0) {
      bootFailure = "the tree did not boot:\n" + booted->out() + booted->err();
      FAIL() << bootFailure;
    }
    // "running", or "degraded" when a unit that has no business in a container failed. Right
    // after the exec systemd does not answer yet, so ask again until it does.
    Ran state;
    do {
      state = inBoot({"systemctl", "is-system-running", "--wait"}, longLimitMs);
      if (!state.out.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < deadline);
    phase("booting the tree", start);
    if (state.out != "running\n" && state.out != "degraded\n") {
      bootFailure =
          "the booted tree is " + state.out + state.err + inBoot({"systemctl", "--failed"}).out;
      FAIL() << bootFailure;
    }
  }

  // `command` run inside the booted tree: its namespaces, its files, its systemd.
  static Ran inBoot(const std::vector<std::string>& command, int timeoutMs = shortLimitMs) {
    std::vector<std::string> args = {"-t", std::to_string(init), "-a"};
    args.insert(args.end(), command.begin(), command.end());
    return run(
        "/usr/bin/nsenter", args, timeoutMs,
        {"LC_ALL=C", "DEBIAN_FRONTEND=noninteractive", "SYSTEMD_PAGER=", "SYSTEMD_COLORS=0"});
  }

  // A path of the booted tree's own mounts (its /run), as this process reaches it.
  static std::string bootPath(const std::string& path) {
    return "/proc/" + std::to_string(init) + "/root" + path;
  }

  // A property of a unit in the booted tree, such as ActiveState.
  static std::string property(const std::string& unit, const std::string& name) {
    std::string value = inBoot({"systemctl", "show", "--value", "-p", name, unit}).out;
    return value.substr(0, value.find('\n'));
  }

  // Waits until the property holds `wanted`; gives the last value. Bounds a hang only.
  static std::string awaitProperty(const std::string& unit, const std::string& name,
                                   const std::string& wanted, int limitMs = shortLimitMs) {
    auto deadline = Clock::now() + std::chrono::milliseconds(limitMs * testkit::timeScale());
    std::string value = property(unit, name);
    while (value != wanted && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      value = property(unit, name);
    }
    return value;
  }

  // `command` in the booted tree's network only, with this host's files (its curl).
  static Ran inNetwork(const std::vector<std::string>& command) {
    std::vector<std::string> args = {"-t", std::to_string(init), "-n"};
    args.insert(args.end(), command.begin(), command.end());
    return run("/usr/bin/nsenter", args);
  }

  static constexpr const char* curl = "/usr/bin/curl";

  // Until the tree's nginx answers /health for the site over IPv4 and IPv6: a reload returns
  // before nginx's new workers take over from the old ones, which still know only the old sites.
  static void awaitSite() {
    auto deadline = Clock::now() + std::chrono::milliseconds(shortLimitMs * testkit::timeScale());
    for (const char* url : {"http://127.0.0.1/health", "http://[::1]/health"}) {
      Ran health;
      do health = inNetwork({curl, "-gs", "-H", "Host: pairbooth.example", url});
      while (health.out != "healthy" && Clock::now() < deadline);
      ASSERT_EQ(health.out, "healthy") << url << health.err;
    }
  }

  // Pages and votes through the tree's nginx, from this host's curl in the tree's network, in
  // batches over IPv4 and IPv6 until `stopFile` exists; one status code a line on its output.
  static testkit::Proc startFlow(const std::string& stopFile) {
    // One curl a batch keeps its connections; --next starts a transfer with options of its own.
    std::string batch;
    for (const char* base : {"http://127.0.0.1/", "http://[::1]/"})
      for (const char* body : {"", "-d contestant=quince "})
        for (int i = 0; i < 5; ++i)
          batch += std::string(batch.empty() ? "" : " --next") +
                   " -gs -H 'Host: pairbooth.example' -w '%{http_code}\\n' -o /dev/null " + body +
                   base;
    std::string script =
        "while [ ! -e " + stopFile + " ]; do " + std::string(curl) + batch + "; done";
    return testkit::start("/usr/bin/nsenter",
                          {"-t", std::to_string(init), "-n", "/bin/sh", "-c", script});
  }

  static size_t answered(testkit::Proc& flow) { return testkit::lines(flow.out()).size(); }

  // Until the flow has `count` answers; bounds a hang only.
  static void awaitAnswers(testkit::Proc& flow, size_t count) {
    auto deadline = Clock::now() + std::chrono::milliseconds(shortLimitMs * testkit::timeScale());
    while (answered(flow) < count && flow.running() && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // Ends the flow and expects every one of its answers (at least `least`) to be a 200.
  static void expectAllAnswered(testkit::Proc& flow, const std::string& stopFile, size_t least) {
    testkit::writeFile(stopFile, "");
    EXPECT_EQ(flow.wait(shortLimitMs), 0) << flow.err();
    fs::remove(stopFile);
    auto codes = testkit::lines(flow.out());
    EXPECT_GE(codes.size(), least) << flow.err();
    std::map<std::string, size_t> byCode;  // curl's "000" is a request that got no answer
    for (auto& code : codes) ++byCode[code];
    std::string seen;
    for (auto& [code, count] : byCode) seen += " " + code + ": " + std::to_string(count);
    EXPECT_EQ(byCode["200"], codes.size())
        << "status codes of " << codes.size() << " requests:" << seen << "\n"
        << testkit::readFile(root + "/var/log/nginx/error.log");
  }

  static std::string oneLine(const std::string& text) { return text.substr(0, text.find('\n')); }
};

TEST_F(Installed, FilesAreInPlace) {
  std::string arch = run("/usr/bin/dpkg", {"--print-architecture"}).out;
  arch = arch.substr(0, arch.find('\n'));
  EXPECT_EQ(fs::path(deb).filename(), "pairbooth_" PB_PROJECT_VERSION "_" + arch + ".deb");
  for (const char* path :
       {"/usr/sbin/pairbooth", "/usr/sbin/pairbooth-instances", "/usr/bin/pairbooth-check-template",
        "/usr/bin/pairbooth-votes", "/lib/systemd/system/pairbooth.service",
        "/lib/systemd/system/pairbooth@.service", "/usr/lib/sysusers.d/pairbooth.conf",
        "/etc/default/pairbooth", "/etc/nginx/sites-available/pairbooth",
        "/etc/nginx/sites-available/pairbooth-instances", "/usr/share/pairbooth/fruits.json",
        "/usr/share/pairbooth/templates/vote.html", "/usr/share/man/man8/pairbooth.8.gz",
        "/usr/share/man/man8/pairbooth-instances.8.gz",
        "/usr/share/man/man1/pairbooth-check-template.1.gz",
        "/usr/share/man/man1/pairbooth-votes.1.gz", "/usr/share/doc/pairbooth/copyright"})
    EXPECT_TRUE(fs::is_regular_file(root + path)) << path;
  // What the operator edits is a conffile: upgrades keep the edits.
  std::string conffiles = testkit::readFile(root + "/var/lib/dpkg/info/pairbooth.conffiles");
  for (const char* path : {"/etc/default/pairbooth\n", "/etc/nginx/sites-available/pairbooth\n",
                           "/etc/nginx/sites-available/pairbooth-instances\n"})
    EXPECT_NE(conffiles.find(path), std::string::npos) << path << conffiles;
  EXPECT_EQ(testkit::readFile(root + "/usr/share/pairbooth/templates/vote.html"),
            testkit::readFile(testkit::sourceDir() + "/examples/templates/vote.html"));
  for (std::string block : {"pairbooth", "pairbooth-instances"})
    EXPECT_EQ(testkit::readFile(root + "/etc/nginx/sites-available/" + block),
              testkit::readFile(testkit::sourceDir() + "/deploy/nginx/" + block + ".conf"));

  Ran version = inTree({"dpkg-query", "-W", "-f=${Version}", "pairbooth"});
  EXPECT_EQ(version.out, PB_PROJECT_VERSION) << version.err;

  std::string copyright = testkit::readFile(root + "/usr/share/doc/pairbooth/copyright");
  EXPECT_TRUE(copyright.starts_with(
      "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
      << copyright;
  EXPECT_NE(copyright.find("\nLicense: Expat\n"), std::string::npos) << copyright;

  // Each man page, in its section, carries its date, the version and the sections an operator
  // looks for.
  struct Page {
    const char* file;
    std::string head;  // a pattern for the .TH line
    std::vector<std::string> wanted;
  } pages[] = {
      {"man8/pairbooth.8.gz",
       "\\.TH PAIRBOOTH 8 \"\\d{4}-\\d{2}-\\d{2}\" \"pairbooth " PB_PROJECT_VERSION "\" .*",
       {".SH OPTIONS", ".SH START\\-UP", ".SH LOG", ".SH EXIT STATUS", ".SH ENVIRONMENT",
        ".SH FILES", "NOTIFY_SOCKET", "/etc/default/pairbooth", "pairbooth@.service"}},
      {"man8/pairbooth-instances.8.gz",
       "\\.TH PAIRBOOTH\\\\-INSTANCES 8 \"\\d{4}-\\d{2}-\\d{2}\" \"pairbooth " PB_PROJECT_VERSION
       "\" .*",
       {".SH OPTIONS", ".SH EXIT STATUS", ".SH FILES", "PAIRBOOTH_INSTANCES",
        "/var/lib/pairbooth\\-instances/upstream.conf", ".SH ONE DATABASE FILE EACH"}},
      {"man1/pairbooth-check-template.1.gz",
       "\\.TH PAIRBOOTH\\\\-CHECK\\\\-TEMPLATE 1 \"\\d{4}-\\d{2}-\\d{2}\" "
       "\"pairbooth " PB_PROJECT_VERSION "\" .*",
       {".SH EXIT STATUS", ".BR pairbooth (8)"}},
      {"man1/pairbooth-votes.1.gz",
       "\\.TH PAIRBOOTH\\\\-VOTES 1 \"\\d{4}-\\d{2}-\\d{2}\" \"pairbooth " PB_PROJECT_VERSION
       "\" .*",
       {".SH OPTIONS", ".SH EXIT STATUS", ".SH FILES", ".BR pairbooth (8)"}},
  };
  for (auto& p : pages) {
    Ran text = run("/bin/gzip", {"-dc", root + "/usr/share/man/" + p.file});
    ASSERT_EQ(text.status, 0) << p.file << text.err;
    EXPECT_TRUE(std::regex_match(text.out.substr(0, text.out.find('\n')), std::regex(p.head)))
        << p.file << ": " << text.out.substr(0, text.out.find('\n'));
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

TEST_F(Installed, UnitsVerifyAndTheServiceIsEnabled) {
  std::string unit = testkit::readFile(root + "/lib/systemd/system/pairbooth.service");
  for (const char* want :
       {"Type=notify\n", "RestartPreventExitStatus=1 2\n", "StartLimitIntervalSec=60s\n",
        "StartLimitBurst=20\n", "SyslogIdentifier=%N\n", "ExecStart=/usr/sbin/pairbooth ",
        "Environment=PAIRBOOTH_FRUITS=/usr/share/pairbooth/fruits.json\n",
        "Environment=PAIRBOOTH_TEMPLATE=/usr/share/pairbooth/templates\n",
        "EnvironmentFile=-/etc/default/pairbooth\n", "--fruits ${PAIRBOOTH_FRUITS}"})
    EXPECT_NE(unit.find(want), std::string::npos) << want << "\n" << unit;
  // The man page of Documentation= is checked above; the tree has no man(1) to open it with.
  for (const char* name : {"pairbooth.service", "pairbooth@1.service"}) {
    Ran verify = inTree({"systemd-analyze", "verify", "--man=no", name});
    EXPECT_EQ(verify.status, 0) << name << verify.out << verify.err;
    EXPECT_EQ(verify.err, "") << name;
  }
  EXPECT_TRUE(
      fs::is_symlink(root + "/etc/systemd/system/multi-user.target.wants/pairbooth.service"))
      << "the package did not enable the unit";
}

TEST_F(Installed, ServerBlocksSitBesideTheDefaultSite) {
  if (!fs::exists(root + "/usr/sbin/nginx")) GTEST_SKIP() << "apt left out nginx (a Recommends)";
  for (std::string block : {"pairbooth", "pairbooth-instances"}) {
    std::string link = root + "/etc/nginx/sites-enabled/" + block;
    fs::create_symlink("../sites-available/" + block, link);
    Ran check = inTree({"nginx", "-t"});
    fs::remove(link);
    EXPECT_EQ(check.status, 0) << block << check.err;
    EXPECT_EQ(check.err.find("[warn]"), std::string::npos) << block << check.err;
  }
}

TEST_F(Installed, ServiceRunsOnTheInstalledExample) {
  // The installed binary as the installed account, on the installed fruits and page; the host
  // reaches its socket through the tree.
  fs::create_directories(root + "/srv/check");
  ASSERT_EQ(inTree({"chown", "pairbooth:pairbooth", "/srv/check"}).status, 0);
  testkit::Proc service = testkit::start(
      "/usr/sbin/chroot",
      {root, "setpriv", "--reuid=pairbooth", "--regid=pairbooth", "--init-groups",
       "/usr/sbin/pairbooth", "--socket-path", "/srv/check/pairbooth.sock", "--database-path",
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

// pairbooth-instances refuses what is not a number of instances, from its argument or from the
// settings file, before it touches anything; the chroot has no systemd, where a good number
// stops next, with the same status.
TEST_F(Installed, InstancesCommandRefusesBadNumbers) {
  Ran version = inTree({"pairbooth-instances", "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "pairbooth-instances " PB_PROJECT_VERSION "\n");
  Ran help = inTree({"pairbooth-instances", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: pairbooth-instances [N|auto]\n")) << help.out;

  const std::string noSystemd =
      "pairbooth-instances: systemd is not running here; the instances are systemd units\n";
  auto bad = [](const std::string& what) {
    return "pairbooth-instances: " + what + ": give a number from 1 to 1024, or auto\n";
  };
  const std::string fromFile = "PAIRBOOTH_INSTANCES in /etc/default/pairbooth is ";
  struct Case {
    std::vector<std::string> args;
    std::string setting;  // added to the shipped settings file
    std::string err;
  } cases[] = {
      {{"0"}, "", bad("the argument is \"0\"")},
      {{"1025"}, "", bad("the argument is \"1025\"")},
      {{"99999999999999999999"}, "", bad("the argument is \"99999999999999999999\"")},
      {{"0002"}, "", noSystemd},
      {{"2x"}, "", bad("the argument is \"2x\"")},
      {{""}, "", bad("the argument is \"\"")},
      {{"-3"}, "", "pairbooth-instances: unknown option -3; see pairbooth-instances --help\n"},
      {{"1", "2"},
       "",
       "pairbooth-instances: one argument at most (N or auto); see pairbooth-instances --help\n"},
      {{"1024"}, "", noSystemd},
      {{"auto"}, "", noSystemd},
      {{}, "", noSystemd},  // the shipped file leaves it commented: auto
      {{}, "PAIRBOOTH_INSTANCES=0\n", bad(fromFile + "\"0\"")},
      {{}, "PAIRBOOTH_INSTANCES=\n", bad(fromFile + "\"\"")},
      {{}, "PAIRBOOTH_INSTANCES=3\nPAIRBOOTH_INSTANCES=many\n", bad(fromFile + "\"many\"")},
      {{}, " PAIRBOOTH_INSTANCES = \"08\" \n", noSystemd},
      {{"5"}, "PAIRBOOTH_INSTANCES=many\n", noSystemd},  // the argument wins
  };
  std::string settings = root + "/etc/default/pairbooth";
  std::string shipped = testkit::readFile(settings);
  for (auto& c : cases) {
    testkit::writeFile(settings, shipped + c.setting);
    std::vector<std::string> command = {"pairbooth-instances"};
    command.insert(command.end(), c.args.begin(), c.args.end());
    Ran ran = inTree(command);
    std::string what = (c.args.empty() ? "(none)" : c.args.front()) + " with " + c.setting;
    EXPECT_EQ(ran.status, 2) << what;
    EXPECT_EQ(ran.err, c.err) << what;
    EXPECT_EQ(ran.out, "") << what;
  }
  testkit::writeFile(settings, shipped);
}

// The tests below share the booted tree, in this order; the last one removes the package.

// What an operator changes goes in /etc/default/pairbooth, for every unit, and in
// /etc/default/pairbooth@NAME for one instance; each instance has its own socket and database.
TEST_F(Installed, BootedUnitsReadTheOperatorsSettings) {
  ASSERT_NO_FATAL_FAILURE(boot());
  if (IsSkipped()) return;
  EXPECT_EQ(awaitProperty("pairbooth.service", "ActiveState", "active"), "active")
      << inBoot({"journalctl", "-u", "pairbooth", "--no-pager"}).out;
  testkit::Response health = testkit::get(bootPath("/run/pairbooth/pairbooth.sock"), "/health");
  EXPECT_EQ(health.body, "healthy");

  // The operator's page for all units, and fruits of its own for the instance pairbooth@3.
  std::string shipped = testkit::readFile(root + "/etc/default/pairbooth");
  fs::create_directories(root + "/srv/own/templates");
  testkit::writeFile(root + "/srv/own/templates/vote.html", "{{range .}}<b>{{.Name}}</b>{{end}}");
  testkit::writeFile(
      root + "/srv/own/fruits.json",
      R"([{"name":"quince","img":"q.png","elo":1},{"name":"medlar","img":"m.png","elo":1}])");
  testkit::writeFile(root + "/etc/default/pairbooth",
                     shipped + "PAIRBOOTH_TEMPLATE=/srv/own/templates\n");
  testkit::writeFile(root + "/etc/default/pairbooth@3", "PAIRBOOTH_FRUITS=/srv/own/fruits.json\n");
  Ran started = inBoot({"systemctl", "restart", "pairbooth.service", "pairbooth@3.service"});
  EXPECT_EQ(started.status, 0) << started.err;

  // pairbooth.service: the operator's page over the example fruits.
  testkit::Response page = testkit::get(bootPath("/run/pairbooth/pairbooth.sock"), "/");
  EXPECT_TRUE(std::regex_match(page.body, std::regex("<b>[a-z]+</b><b>[a-z]+</b>"))) << page.body;
  // pairbooth@3: the same page over its own fruits only, from a database of its own.
  std::string socket3 = bootPath("/run/pairbooth@3/pairbooth.sock");
  testkit::Response own = testkit::get(socket3, "/");
  EXPECT_TRUE(own.body == "<b>quince</b><b>medlar</b>" || own.body == "<b>medlar</b><b>quince</b>")
      << own.body;
  EXPECT_TRUE(fs::is_regular_file(root + "/var/lib/pairbooth@3/pairbooth.db"));
  Ran acl = inBoot({"getfacl", "--omit-header", "/run/pairbooth@3/pairbooth.sock"});
  EXPECT_NE(acl.out.find("user:www-data:rwx\n"), std::string::npos) << acl.out << acl.err;

  // Stopping one unit leaves the other's socket alone.
  EXPECT_EQ(inBoot({"systemctl", "stop", "pairbooth@3.service"}).status, 0);
  EXPECT_FALSE(fs::exists(socket3));
  EXPECT_EQ(testkit::get(bootPath("/run/pairbooth/pairbooth.sock"), "/health").body, "healthy");

  testkit::writeFile(root + "/etc/default/pairbooth", shipped);
  fs::remove(root + "/etc/default/pairbooth@3");
  EXPECT_EQ(inBoot({"systemctl", "restart", "pairbooth.service"}).status, 0);
}

// A unit whose start-up fails (here its fruits file is missing: status 2) is not started again:
// it is failed at once with the cause in its log, and starts as soon as the cause is mended,
// with no reset-failed and no limit to wait out.
TEST_F(Installed, BootedUnitThatFailsAtStartIsNotRetried) {
  ASSERT_NO_FATAL_FAILURE(boot());
  if (IsSkipped()) return;
  const std::string unit = "pairbooth@4.service";
  testkit::writeFile(root + "/etc/default/pairbooth@4", "PAIRBOOTH_FRUITS=/srv/missing.json\n");
  EXPECT_NE(inBoot({"systemctl", "start", unit}).status, 0);
  EXPECT_EQ(awaitProperty(unit, "ActiveState", "failed"), "failed");
  EXPECT_EQ(property(unit, "ExecMainStatus"), "2");
  EXPECT_EQ(property(unit, "Result"), "exit-code");
  EXPECT_EQ(property(unit, "NRestarts"), "0");
  Ran log = inBoot({"journalctl", "-u", "pairbooth@4", "--no-pager", "-o", "cat"});
  EXPECT_NE(log.out.find("open /srv/missing.json: no such file or directory"), std::string::npos)
      << log.out;
  fs::remove(root + "/etc/default/pairbooth@4");
  Ran mended = inBoot({"systemctl", "start", unit});
  EXPECT_EQ(mended.status, 0) << mended.err;
  EXPECT_EQ(property(unit, "ActiveState"), "active");
  inBoot({"systemctl", "stop", unit});
}

// A service that dies after each start (killed as soon as it serves, as a crash would end it) is
// started again every 2 s until the start limit marks it failed: the limit still ends a loop.
TEST_F(Installed, BootedServiceThatKeepsDyingStopsAtTheStartLimit) {
  ASSERT_NO_FATAL_FAILURE(boot());
  if (IsSkipped()) return;
  const std::string unit = "pairbooth@5.service";
  std::string dropIns = root + "/etc/systemd/system/" + unit + ".d";
  fs::create_directories(dropIns);
  testkit::writeFile(dropIns + "/die.conf",
                     "[Service]\nExecStartPost=/bin/sh -c 'kill -KILL $MAINPID'\n");
  inBoot({"systemctl", "daemon-reload"});
  inBoot({"systemctl", "start", unit});  // fails: the service is killed
  // While restarts are due the unit is "activating"; the limit ends them within a minute.
  EXPECT_EQ(awaitProperty(unit, "ActiveState", "failed", 2 * shortLimitMs), "failed")
      << "restarts: " << property(unit, "NRestarts");
  int restarts = std::stoi("0" + property(unit, "NRestarts"));
  EXPECT_GE(restarts, 10);
  std::this_thread::sleep_for(std::chrono::seconds(3));  // longer than the delay of a restart
  EXPECT_EQ(property(unit, "ActiveState"), "failed");
  EXPECT_EQ(std::stoi("0" + property(unit, "NRestarts")), restarts) << "it goes on restarting";
  Ran log = inBoot({"journalctl", "-u", "pairbooth@5", "--no-pager", "-o", "cat"});
  EXPECT_NE(log.out.find("Start request repeated too quickly."), std::string::npos) << log.out;
  fs::remove_all(dropIns);
  inBoot({"systemctl", "daemon-reload"});
  inBoot({"systemctl", "reset-failed", unit});
}

// The instances that pairbooth-instances runs behind the shipped site, visited over IPv4 and
// IPv6 while they change: the switch from pairbooth.service, ten restarts of each instance within
// a minute (an operator's, or a rolling restart script's, which the start limit must allow), then
// a third instance added and taken away again. Every page and every vote gets its answer, and the
// journal says which instance wrote each line.
TEST_F(Installed, BootedInstancesAnswerEveryRequestWhileTheyChange) {
  ASSERT_NO_FATAL_FAILURE(boot());
  if (IsSkipped()) return;
  if (!fs::exists(root + "/usr/sbin/nginx")) GTEST_SKIP() << "apt left out nginx (a Recommends)";
  if (!fs::exists(curl)) GTEST_SKIP() << "curl is missing (scripts/setup test installs it)";
  // The switch from pairbooth.service behind the site pairbooth, as pairbooth-instances(8)
  // gives it, under the flow.
  std::string enabled = root + "/etc/nginx/sites-enabled/";
  fs::create_symlink("../sites-available/pairbooth", enabled + "pairbooth");
  ASSERT_EQ(inBoot({"systemctl", "reload", "nginx.service"}).status, 0);
  ASSERT_NO_FATAL_FAILURE(awaitSite());
  std::string stop = root + "/srv/stop-flow";
  testkit::Proc flow = startFlow(stop);
  awaitAnswers(flow, 100);

  const std::vector<std::string> units = {"pairbooth@1.service", "pairbooth@2.service"};
  Ran made = inBoot({"pairbooth-instances", "2"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  for (auto& unit : units) {
    EXPECT_EQ(property(unit, "ActiveState"), "active") << unit;
    EXPECT_EQ(property(unit, "UnitFileState"), "enabled") << unit;
  }
  std::string upstream = root + "/var/lib/pairbooth-instances/upstream.conf";
  std::string servers;
  for (auto& line : testkit::lines(testkit::readFile(upstream)))
    if (!line.starts_with("#")) servers += line + "\n";
  EXPECT_EQ(servers, "server unix:/run/pairbooth@2/pairbooth.sock max_fails=0;\n");
  // The site still sends to pairbooth.service, which therefore stays.
  EXPECT_EQ(property("pairbooth.service", "ActiveState"), "active") << made.out;
  EXPECT_NE(made.out.find("pairbooth.service keeps running"), std::string::npos) << made.out;

  fs::remove(enabled + "pairbooth");
  fs::create_symlink("../sites-available/pairbooth-instances", enabled + "pairbooth-instances");
  ASSERT_EQ(inBoot({"systemctl", "reload", "nginx.service"}).status, 0);
  awaitAnswers(flow, answered(flow) + 100);
  // Now from the settings file; no site sends to pairbooth.service, and it goes.
  std::string settings = root + "/etc/default/pairbooth";
  std::string shipped = testkit::readFile(settings);
  testkit::writeFile(settings, shipped + "PAIRBOOTH_INSTANCES=2\n");
  Ran switched = inBoot({"pairbooth-instances"});
  testkit::writeFile(settings, shipped);
  EXPECT_EQ(switched.status, 0) << switched.out << switched.err;
  EXPECT_EQ(property("pairbooth.service", "ActiveState"), "inactive") << switched.out;
  EXPECT_EQ(property("pairbooth.service", "UnitFileState"), "disabled") << switched.out;
  EXPECT_NE(switched.out.find("nginx reloaded"), std::string::npos) << switched.out;

  // Once more with the same number: nothing restarts.
  std::string pid1 = property(units[0], "MainPID"), pid2 = property(units[1], "MainPID");
  Ran again = inBoot({"pairbooth-instances", "2"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(property(units[0], "MainPID"), pid1);
  EXPECT_EQ(property(units[1], "MainPID"), pid2);
  EXPECT_EQ(again.out.find("started"), std::string::npos) << again.out;

  for (int round = 0; round < 10; ++round)
    for (auto& unit : units) {
      std::string before = property(unit, "MainPID");
      Ran restart = inBoot({"systemctl", "restart", unit});
      EXPECT_EQ(restart.status, 0) << unit << " restart " << round + 1 << ": " << restart.err;
      EXPECT_NE(property(unit, "MainPID"), before) << unit << " did not restart";
      awaitAnswers(flow, answered(flow) + 20);
    }
  Ran grown = inBoot({"pairbooth-instances", "3"});
  EXPECT_EQ(grown.status, 0) << grown.out << grown.err;
  EXPECT_EQ(property("pairbooth@3.service", "ActiveState"), "active");
  awaitAnswers(flow, answered(flow) + 200);
  Ran shrunk = inBoot({"pairbooth-instances", "2"});
  EXPECT_EQ(shrunk.status, 0) << shrunk.out << shrunk.err;
  EXPECT_EQ(property("pairbooth@3.service", "ActiveState"), "inactive");
  EXPECT_EQ(property("pairbooth@3.service", "UnitFileState"), "disabled");
  awaitAnswers(flow, answered(flow) + 100);
  expectAllAnswered(flow, stop, 800);

  // Each instance served; the journal's default form names the instance before its own stamp.
  for (const char* name : {"pairbooth@1", "pairbooth@2", "pairbooth@3"}) {
    std::string log = inBoot({"journalctl", "-u", name, "--no-pager"}).out;
    EXPECT_TRUE(std::regex_search(log, std::regex(" " + std::string(name) +
                                                  "\\[[0-9]+\\]: [0-9/]{10} [0-9:]{8} "
                                                  "vote\\.cpp:[0-9]+: contestants: quince\n")))
        << name << log;
  }
  EXPECT_NE(inBoot({"journalctl", "-u", "pairbooth@1", "--no-pager", "-o", "cat"})
                .out.find("caught signal terminated: shutting down."),
            std::string::npos);
}

// An upgrade, dpkg -i of a newer build, under the same flow: pairbooth.service and every
// running instance come back on the new binary, the instances one at a time, and nginx answers
// every request; a unit that pairbooth-instances disabled stays disabled and stopped.
TEST_F(Installed, BootedUpgradeRestartsTheRunningUnitsOnTheNewBinary) {
  ASSERT_NO_FATAL_FAILURE(boot());
  if (IsSkipped()) return;
  if (!fs::exists(root + "/usr/sbin/nginx")) GTEST_SKIP() << "apt left out nginx (a Recommends)";
  if (!fs::exists(curl)) GTEST_SKIP() << "curl is missing (scripts/setup test installs it)";
  const std::vector<std::string> units = {"pairbooth.service", "pairbooth@1.service",
                                          "pairbooth@2.service"};
  // Newer builds: the package as built under a higher version; dpkg replaces every file.
  testkit::TempDir work;
  auto newer = [&](const std::string& version) {
    std::string tree = work / version, deb = "/srv/pairbooth_" + version + ".deb";
    EXPECT_EQ(run("/usr/bin/dpkg-deb", {"-R", Installed::deb, tree}).status, 0);
    std::string control = testkit::readFile(tree + "/DEBIAN/control");
    control = std::regex_replace(control, std::regex("\nVersion: [^\n]*\n"),
                                 "\nVersion: " + version + "\n");
    testkit::writeFile(tree + "/DEBIAN/control", control);
    Ran built = run("/usr/bin/dpkg-deb", {"--root-owner-group", "-b", tree, root + deb});
    EXPECT_EQ(built.status, 0) << built.err;
    return deb;
  };
  std::string first = newer(PB_PROJECT_VERSION "+1"), second = newer(PB_PROJECT_VERSION "+2");

  ASSERT_EQ(inBoot({"systemctl", "enable", "--now", "pairbooth.service"}).status, 0);
  std::map<std::string, std::string> before;
  for (auto& unit : units) {
    ASSERT_EQ(property(unit, "ActiveState"), "active") << unit;
    before[unit] = property(unit, "MainPID");
  }
  ASSERT_NO_FATAL_FAILURE(awaitSite());
  std::string stop = root + "/srv/stop-flow";
  testkit::Proc flow = startFlow(stop);
  awaitAnswers(flow, 100);
  Ran upgraded = inBoot({"dpkg", "-i", first}, longLimitMs);
  EXPECT_EQ(upgraded.status, 0) << upgraded.out << upgraded.err;
  awaitAnswers(flow, answered(flow) + 100);
  expectAllAnswered(flow, stop, 200);
  EXPECT_EQ(inTree({"dpkg-query", "-W", "-f=${Version}", "pairbooth"}).out,
            PB_PROJECT_VERSION "+1");
  for (const char* said : {"pairbooth: restarting pairbooth@1.service on the new binary\n",
                           "pairbooth: restarting pairbooth@2.service on the new binary\n"})
    EXPECT_NE(upgraded.out.find(said), std::string::npos) << upgraded.out;
  for (auto& unit : units) {
    std::string pid = property(unit, "MainPID");
    EXPECT_NE(pid, before[unit]) << unit << " was not restarted";
    EXPECT_EQ(inBoot({"readlink", "/proc/" + pid + "/exe"}).out, "/usr/sbin/pairbooth\n") << unit;
  }
  // One at a time: each instance left active only after the other one was serving again, or
  // came back before the other one left.
  auto at = [&](const std::string& unit, const char* name) {
    return std::stoull("0" + property(unit, name));
  };
  uint64_t left1 = at(units[1], "ActiveExitTimestampMonotonic"),
           back1 = at(units[1], "ActiveEnterTimestampMonotonic"),
           left2 = at(units[2], "ActiveExitTimestampMonotonic"),
           back2 = at(units[2], "ActiveEnterTimestampMonotonic");
  EXPECT_TRUE(left2 >= back1 || left1 >= back2)
      << "both down at once: @1 " << left1 << ".." << back1 << ", @2 " << left2 << ".." << back2;

  // pairbooth-instances disables pairbooth.service again (no site sends to it); a later upgrade
  // leaves it so, and restarts the instances.
  Ran instances = inBoot({"pairbooth-instances", "2"});
  EXPECT_EQ(instances.status, 0) << instances.out << instances.err;
  EXPECT_EQ(property("pairbooth.service", "UnitFileState"), "disabled");
  std::string pid1 = property(units[1], "MainPID");
  Ran again = inBoot({"dpkg", "-i", second}, longLimitMs);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(property("pairbooth.service", "ActiveState"), "inactive");
  EXPECT_EQ(property("pairbooth.service", "UnitFileState"), "disabled");
  EXPECT_NE(property(units[1], "MainPID"), pid1);
  EXPECT_EQ(property(units[2], "ActiveState"), "active");
}

// Remove, then purge, with the sites and the instances enabled: nginx goes on and starts again,
// the sites that pointed at the package's blocks go with the purge, the operator's others stay;
// so do the account and the databases. The purge takes every enablement link of the units with
// it, so that a later install starts afresh with pairbooth.service alone.
TEST_F(Installed, BootedRemoveAndPurgeLeaveNginxStarting) {
  ASSERT_NO_FATAL_FAILURE(boot());
  if (IsSkipped()) return;
  if (!fs::exists(root + "/usr/sbin/nginx")) GTEST_SKIP() << "apt left out nginx (a Recommends)";
  std::string enabled = root + "/etc/nginx/sites-enabled/";
  // A relative link and an absolute one, as operators make them, and Debian's default site.
  if (!fs::is_symlink(enabled + "pairbooth-instances"))
    fs::create_symlink("../sites-available/pairbooth-instances", enabled + "pairbooth-instances");
  fs::create_symlink("/etc/nginx/sites-available/pairbooth", enabled + "fruits");
  ASSERT_TRUE(fs::is_symlink(enabled + "default"));
  inBoot({"systemctl", "enable", "--now", "pairbooth@1.service"});
  ASSERT_EQ(inBoot({"systemctl", "reload-or-restart", "nginx.service"}).status, 0);
  std::string wants = root + "/etc/systemd/system/multi-user.target.wants/";
  // The links that systemctl enable made, of the package's units and nobody else's.
  auto unitLinks = [&] {
    std::string found;
    for (auto& entry : fs::recursive_directory_iterator(root + "/etc/systemd/system"))
      if (entry.is_symlink() && entry.path().filename().string().starts_with("pairbooth"))
        found += entry.path().string().substr(root.size()) + " ";
    return found;
  };

  Ran removed = inBoot({"apt-get", "remove", "-y", "pairbooth"}, longLimitMs);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(property("pairbooth.service", "ActiveState"), "inactive");
  EXPECT_EQ(property("pairbooth@1.service", "ActiveState"), "inactive");
  // The blocks are conffiles: a remove keeps them, and the links still lead somewhere.
  EXPECT_TRUE(fs::exists(enabled + "pairbooth-instances"));
  // So do the enablements, as for any removed package's units.
  EXPECT_TRUE(fs::is_symlink(wants + "pairbooth@1.service")) << unitLinks();
  Ran check = inBoot({"nginx", "-t"});
  EXPECT_EQ(check.status, 0) << check.err;

  Ran purged = inBoot({"apt-get", "purge", "-y", "pairbooth"}, longLimitMs);
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(root + "/etc/nginx/sites-available/pairbooth"));
  for (const char* link : {"pairbooth-instances", "fruits"})
    EXPECT_FALSE(fs::is_symlink(enabled + link)) << link << " was left";
  EXPECT_TRUE(fs::is_symlink(enabled + "default"));
  check = inBoot({"nginx", "-t"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(property("nginx.service", "ActiveState"), "active");
  Ran restarted = inBoot({"systemctl", "restart", "nginx.service"});
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_EQ(property("nginx.service", "ActiveState"), "active");

  EXPECT_EQ(inBoot({"getent", "passwd", "pairbooth"}).status, 0) << "the account went";
  for (const char* db : {"/var/lib/pairbooth/pairbooth.db", "/var/lib/pairbooth@1/pairbooth.db"})
    EXPECT_TRUE(fs::is_regular_file(root + db)) << db;
  EXPECT_EQ(unitLinks(), "");
  EXPECT_FALSE(fs::exists(root + "/var/lib/pairbooth-instances"));
  EXPECT_EQ(property("pairbooth@1.service", "LoadState"), "not-found");

  // Installed again: pairbooth.service enabled and running as on a first install, no instance.
  fs::copy_file(deb, root + "/srv/" + fs::path(deb).filename().string(),
                fs::copy_options::overwrite_existing);
  Ran again = inBoot({"apt-get", "install", "-y", "/srv/" + fs::path(deb).filename().string()},
                     longLimitMs);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(property("pairbooth.service", "ActiveState"), "active");
  for (const char* unit : {"pairbooth@1.service", "pairbooth@2.service"}) {
    EXPECT_EQ(property(unit, "UnitFileState"), "disabled") << unit;
    EXPECT_EQ(property(unit, "ActiveState"), "inactive") << unit;
  }
}

}  // namespace
