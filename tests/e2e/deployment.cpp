/*
 * Brings up the service and an nginx in front of it on scratch paths, and gives the end-to-end
 * tests the probes they need to look at the pair from outside. Deployment::start() must run first:
 * it fills in the paths and the port that the tests then pass to the free functions. The service
 * is started before nginx, whose configuration is the shipped server block with its socket and
 * port swapped for the scratch ones. The probes hold no state between calls: they send requests
 * through the front port, read /proc, or connect to the socket from a forked child. The text
 * helpers cut fruit names and page text down to what the tests compare.
 */
#include "deployment.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;
using testkit::readFile;
using testkit::writeFile;

namespace {

// The shipped server block names the socket and the port of a real host; the test points the
// same text at its scratch socket and a free loopback port.
const std::string shippedSocket = "unix:/run/pairbooth/pairbooth.sock;";
// Not a substring of the IPv6 line below, since "[::]:" stands between "listen " and "80;", so
// neither replacement can hit the other's line.
const std::string shippedListen = "listen 80;";
// Port 80 over IPv6 as well; the test's front server listens on IPv4 loopback only.
const std::string shippedListenV6 = "listen [::]:80;";

// Changes the first occurrence only. When `from` is absent the test is marked failed but goes on
// with the text unchanged, so an edit of the shipped block that drops one of these lines shows up
// by name.
std::string replaceOnce(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  if (at == std::string::npos) {
    ADD_FAILURE() << "the shipped server block lacks " << from;
    return text;
  }
  return text.replace(at, from.size(), to);
}

// The cast keeps bytes above 127 from reaching tolower() as negative values, which is undefined.
// The length never changes, so an offset in the lowered copy is also valid in the original;
// pageText() relies on that.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Binding to port 0 makes the kernel pick an unused port, which getsockname() reads back. The
// socket is closed before returning so that nginx can bind the port. Gives 0 on failure.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

int connectTcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

std::string frontConfig(const std::string& prefix, int port, const std::string& socket) {
  std::string block = readFile(testkit::sourceDir() + "/deploy/nginx/pairbooth.conf");
  block = replaceOnce(block, shippedSocket, "unix:" + socket + ";");
  block = replaceOnce(block, shippedListen, "listen 127.0.0.1:" + std::to_string(port) + ";");
  block = replaceOnce(block, shippedListenV6, "");
  writeFile(prefix + "/pairbooth.conf", block);
  // The front server of the test: workers as www-data, everything it writes under "@", the
  // scratch prefix.
  std::string conf = R"(user www-data;
worker_processes 1;
daemon off;
pid @/nginx.pid;
error_log @/error.log info;
events { worker_connections 64; }
http {
  access_log @/access.log;
  client_body_temp_path @/tmp/body;
  proxy_temp_path @/tmp/proxy;
  fastcgi_temp_path @/tmp/fastcgi;
  uwsgi_temp_path @/tmp/uwsgi;
  scgi_temp_path @/tmp/scgi;
  include @/pairbooth.conf;
}
)";
  // The search resumes behind the inserted prefix, so an "@" within the prefix itself is not
  // expanded again.
  for (size_t at = conf.find('@'); at != std::string::npos; at = conf.find('@', at + prefix.size()))
    conf.replace(at, 1, prefix);
  return conf;
}

}  // namespace

FrontServer::~FrontServer() {
  if (proc.running()) {
    proc.kill(SIGTERM);
    proc.wait(5000);
  }
}

std::string FrontServer::errorLog() const {
  return readFile(prefix + "/error.log");
}

// GTEST_SKIP and the ASSERT macros return from this function only, so a caller in a test body has
// to look at IsSkipped() before it goes on.
void Deployment::start() {
  if (geteuid() != 0) GTEST_SKIP() << "the deployment runs the service as root";
  std::string nginx = onPath("nginx");
  if (nginx.empty()) nginx = "/usr/sbin/nginx";
  ASSERT_TRUE(fs::exists(nginx)) << "nginx is missing: run scripts/setup test";

  // www-data must reach the socket inside; nobody else may list the folder.
  ASSERT_EQ(chmod(dir.path.c_str(), 0711), 0);
  socket = dir / "pairbooth.sock";
  db = dir / "pairbooth.db";
  fruits = testkit::sourceDir() + "/examples/fruits.json";
  templates = testkit::sourceDir() + "/examples/templates";

  service =
      testkit::start(testkit::binary(), {"--socket-path", socket, "--database-path", db, "--fruits",
                                         fruits, "--template", templates, "--users", "www-data"});
  // nginx is started only after this line appears, so the first forwarded request does not meet a
  // service that is still starting.
  ASSERT_TRUE(service.waitForErr("serving http...")) << "service did not start:\n" << log();

  front.prefix = dir / "front";
  // nginx creates the last folder of each temp path but not its parent, so "tmp" has to exist
  // beforehand.
  fs::create_directories(front.prefix + "/tmp");
  // Another process may take the port between freePort() and nginx's bind, so each attempt picks a
  // new port and rewrites the configuration. Only an exit with the address-in-use message leads to
  // another attempt.
  for (int attempt = 0; attempt < 5; ++attempt) {
    front.port = freePort();
    ASSERT_NE(front.port, 0);
    std::string conf = front.prefix + "/nginx.conf";
    writeFile(conf, frontConfig(front.prefix, front.port, socket));
    front.proc =
        testkit::start(nginx, {"-p", front.prefix, "-c", conf, "-e", front.prefix + "/error.log"});
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(30 * testkit::timeScale());
    // A successful connect is the sign that nginx listens; the probe connection is closed without
    // a request.
    while (std::chrono::steady_clock::now() < deadline && front.proc.running()) {
      int fd = connectTcp(front.port);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (front.proc.running()) break;  // alive but not listening: no use trying again
    if (front.errorLog().find("Address already in use") == std::string::npos) break;
  }
  FAIL() << "front server did not come up:\n" << front.errorLog() << front.proc.err();
}

std::string Deployment::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(front.port) + target;
}

std::vector<std::string> fruitNames(const std::string& fruitsPath) {
  // Enough of JSON for the fruits file: the text value of every key "name", in any case.
  std::string text = readFile(fruitsPath);
  std::vector<std::string> names;
  auto skipSpace = [&](size_t at) { return text.find_first_not_of(" \t\r\n", at); };
  // Steps from quote to quote. In {"Name": "apple"} the quote at 1 starts the key, the colon is at
  // 7, the value opens at 9 and its closing quote is at 15, where the search resumes.
  for (size_t at = text.find('"'); at != std::string::npos; at = text.find('"', at + 1)) {
    if (lower(text.substr(at, 6)) != "\"name\"") continue;
    size_t colon = skipSpace(at + 6);
    if (colon == std::string::npos || text[colon] != ':') continue;
    size_t open = skipSpace(colon + 1);
    if (open == std::string::npos || text[open] != '"') continue;
    std::string name;
    size_t i = open + 1;
    for (; i < text.size() && text[i] != '"'; ++i) {
      // Steps over the backslash and takes the next character as it is, so an escaped quote does
      // not end the value.
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      name += text[i];
    }
    names.push_back(name);
    // Leaves the closing quote behind, so it is not taken for the start of another string.
    at = i;
  }
  return names;
}

std::vector<std::string> namesIn(const std::string& text, const std::vector<std::string>& names) {
  auto wordByte = [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  };
  std::vector<std::string> found;
  for (auto& n : names) {
    if (n.empty()) continue;
    // A hit inside a longer word does not end the search: in "pineapple apple" the hit at 4
    // follows an "e" and is rejected, and the one at 10 counts.
    for (size_t at = text.find(n); at != std::string::npos; at = text.find(n, at + 1)) {
      bool before = at > 0 && wordByte(text[at - 1]);
      bool after = at + n.size() < text.size() && wordByte(text[at + n.size()]);
      if (!before && !after) {
        found.push_back(n);
        break;
      }
    }
  }
  return found;
}

// Each tag becomes one space, so "<b>apple</b>pear" gives " apple pear" and the two words stay
// apart. Entities are kept as written.
std::string pageText(const std::string& html) {
  std::string text;
  std::string low = lower(html);
  for (size_t at = 0; at < html.size();) {
    if (html[at] != '<') {
      text += html[at++];
      continue;
    }
    for (const char* hidden : {"style", "script"}) {
      std::string open = std::string("<") + hidden;
      // The character after the name must not be a letter or digit, so a longer tag name that
      // merely begins with "style" is treated as an ordinary tag. At the end of the text the index
      // equals the size, where a string yields a zero byte.
      if (low.compare(at, open.size(), open) == 0 &&
          !isalnum(static_cast<unsigned char>(low[at + open.size()]))) {
        // Jumps to the closing tag, which is then skipped like any other. If there is none, the
        // rest of the page is dropped.
        at = low.find(std::string("</") + hidden, at);
        break;
      }
    }
    at = at == std::string::npos ? at : html.find('>', at);
    if (at == std::string::npos) break;
    ++at;
    text += ' ';
  }
  return text;
}

testkit::Response frontRequest(int port, const std::string& raw) {
  int fd = connectTcp(port);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to the front server on port " << port;
    return {};
  }
  testkit::sendAll(fd, raw);
  testkit::Response r = testkit::readResponse(fd);
  close(fd);
  return r;
}

// "Connection: close" ends the client's side after each answer, so a connection that persists
// between calls is the one from nginx to the service.
testkit::Response frontGet(int port, const std::string& target) {
  return frontRequest(
      port, "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

// The child reports through its exit status: 0 for a connection, otherwise errno, with 255 kept
// for a failed change of user. The test process itself stays root.
int connectAs(const std::string& user, const std::string& socketPath) {
  passwd* pw = getpwnam(user.c_str());
  if (!pw) {
    ADD_FAILURE() << "no user " << user;
    return -1;
  }
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  pid_t pid = fork();
  if (pid == 0) {
    // Groups go first, because after setuid() the process no longer has the right to change them.
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(255);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, socketPath.c_str(), sizeof a.sun_path - 1);
    // _exit() skips the exit handlers and stream buffers inherited from the test process.
    _exit(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) {
    ADD_FAILURE() << "could not become " << user;
    return -1;
  }
  return WEXITSTATUS(status);
}

std::vector<uid_t> childUids(pid_t parent) {
  std::vector<uid_t> uids;
  for (auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(entry.path() / "status");
    std::string line;
    // A process that ends during the scan yields no lines, so both values stay -1 and it is left
    // out.
    pid_t ppid = -1;
    long uid = -1;
    while (std::getline(status, line)) {
      if (line.rfind("PPid:", 0) == 0) ppid = std::stoi(line.substr(5));
      // stol() stops after the first number, the real user id.
      if (line.rfind("Uid:", 0) == 0) uid = std::stol(line.substr(4));
    }
    if (ppid == parent && uid >= 0) uids.push_back(static_cast<uid_t>(uid));
  }
  return uids;
}

uid_t uidOf(const std::string& user) {
  passwd* pw = getpwnam(user.c_str());
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

// An inode stays with its socket for life, so equal lists from two calls mean the same connections
// are still open.
std::vector<unsigned long> openConnections(const std::string& socketPath) {
  // Columns: Num RefCount Protocol Flags Type St Inode Path. Accepted sockets carry the
  // listener's path; state 03 is connected, the listener itself is 01.
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::vector<unsigned long> inodes;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream cols(line);
    std::string num, ref, proto, flags, type, st, inode, path;
    cols >> num >> ref >> proto >> flags >> type >> st >> inode >> path;
    if (path == socketPath && st == "03") inodes.push_back(std::stoul(inode));
  }
  return inodes;
}

std::string onPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    // An empty entry in PATH stands for the current folder.
    std::string candidate = (d.empty() ? "." : d) + "/" + program;
    // Folders can pass the X_OK check too, hence the test for a regular file.
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

}  // namespace e2e
