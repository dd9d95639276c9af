/*
 * Runs programs as child processes with their output captured in files, talks HTTP to them over
 * Unix sockets, and inspects them through those files and /proc. A Service ties this together: its
 * arguments point into its own scratch folder, the free start() forks the program, and the
 * captured standard error is polled until the service reports that it serves. Waits poll against a
 * deadline from deadlineAfter, so they stretch with the build's time scale. The socket readers
 * share one map of surplus bytes keyed by descriptor number: readResponse stores what lies past
 * its response, and the next read on that descriptor takes it first.
 */
#include "testkit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace testkit {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int timeScale() {
  return PB_TIME_SCALE;
}

namespace {

// The moment a wait of `ms` (on a plain build) ends, scaled for this build.
Clock::time_point deadlineAfter(int ms) {
  // Widened to 64 bits before the multiplication, so a long wait times a large scale can't
  // overflow an int; at a scale of 10, 30000 ms ends 300 seconds from now.
  return Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(ms) * timeScale());
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = "/tmp/pairbooth-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string failure(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no failure)";
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this one check covers both. The
  // failure is non-fatal and the caller carries on.
  if (!f) ADD_FAILURE() << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::string sourceDir() {
  return PAIRBOOTH_SOURCE_DIR;
}
std::string binary() {
  return PAIRBOOTH_BINARY;
}
std::string fakeSetfaclBinary() {
  return FAKE_SETFACL_BINARY;
}

Proc::Proc(Proc&& o) noexcept {
  *this = std::move(o);
}

// Swapping hands this object's old process and files to `o`, whose destructor then cleans them up.
// After move construction `o` holds the default values, so its destructor has nothing to kill or
// remove.
Proc& Proc::operator=(Proc&& o) noexcept {
  std::swap(pid, o.pid);
  std::swap(outPath, o.outPath);
  std::swap(errPath, o.errPath);
  std::swap(status, o.status);
  return *this;
}

Proc::~Proc() {
  // A negative status means the child has not been reaped. It is killed and waited for before its
  // folder goes, so no zombie stays behind and nothing still writes there.
  if (pid > 0 && status < 0) {
    ::kill(pid, SIGKILL);
    wait(5000);
  }
  if (!outPath.empty()) {
    std::error_code ec;
    fs::remove_all(fs::path(outPath).parent_path(), ec);
  }
}

std::string Proc::out() const {
  return readFile(outPath);
}
std::string Proc::err() const {
  return readFile(errPath);
}

// Also reaps the child and records its status, so later calls answer from `status` without asking
// about a pid that the system may have reused. Exit code 3 gives 3; death by SIGKILL (9) gives
// 137.
bool Proc::running() {
  if (pid <= 0 || status >= 0) return false;
  int st = 0;
  pid_t r = waitpid(pid, &st, WNOHANG);
  if (r == pid) {
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

bool Proc::waitForErr(std::string_view needle, int timeoutMs) const {
  auto deadline = deadlineAfter(timeoutMs);
  while (Clock::now() < deadline) {
    if (err().find(needle) != std::string::npos) return true;
    // The log is read once more after the process has ended, because it may have written the
    // needle between the read above and its exit. The cast is needed because running() stores the
    // status.
    if (!const_cast<Proc*>(this)->running()) return err().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::string Proc::errAfter(size_t mark, std::string_view needle, int timeoutMs) const {
  auto deadline = deadlineAfter(timeoutMs);
  for (;;) {
    std::string text = err();
    // substr throws when the start lies past the end, so a mark beyond the text gives "" instead.
    std::string after = mark < text.size() ? text.substr(mark) : "";
    // The text comes back after a time-out too, so the caller has to check for the needle itself.
    // The log is read at least once, even with a time-out of zero.
    if (after.find(needle) != std::string::npos || Clock::now() >= deadline) return after;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Proc::wait(int timeoutMs) {
  auto deadline = deadlineAfter(timeoutMs);
  while (running()) {
    // SIGKILL can't be caught, so the blocking waitpid may follow it. The recorded status becomes
    // 137 while the caller gets -1, and the destructor then sees a finished process.
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      int st;
      waitpid(pid, &st, 0);
      status = 128 + SIGKILL;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status;
}

void Proc::kill(int signal) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent then.
  // This doesn't reap: wait() or running() must still collect the status.
  if (pid > 0 && status < 0) ::kill(pid, signal);
}

Proc start(const std::string& program, const std::vector<std::string>& args,
           const ProcOptions& options) {
  Proc p;
  std::string dir = "/tmp/pairbooth-proc-XXXXXX";
  if (!mkdtemp(dir.data())) throw std::runtime_error("mkdtemp failed");
  p.outPath = dir + "/stdout";
  p.errPath = dir + "/stderr";

  std::vector<std::string> argvText;
  argvText.push_back(options.argv0.empty() ? program : options.argv0);
  argvText.insert(argvText.end(), args.begin(), args.end());
  // These pointers refer to the strings in `argvText`, which must not change or go away before
  // execve; `envp` depends on `envText` in the same way.
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Keyed by name with the whole "NAME=value" as value, so an option replaces an inherited entry
  // rather than adding a second: inherited A=1 with option A=2 passes just A=2.
  std::map<std::string, std::string> envMap;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    envMap[s.substr(0, eq)] = s;
  }
  for (auto& e : options.env) envMap[e.substr(0, e.find('='))] = e;
  std::vector<std::string> envText;
  for (auto& [k, v] : envMap) envText.push_back(v);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Argument and environment arrays are built before the fork because the child of a
  // multi-threaded process may call only async-signal-safe functions until execve; allocating
  // there could deadlock on a lock held by another thread.
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(options.stdinPath.c_str(), O_RDONLY);
    int out = open(p.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(p.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Changing folder after the opens means that a relative `stdinPath` is resolved from the
    // parent's folder, but a relative `program` from the new one.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    // _exit skips exit handlers and the flushing of stdio buffers copied from the parent. The test
    // sees a failed launch as status 127.
    _exit(127);
  }
  p.pid = pid;
  return p;
}

Service::Service() {
  // `dir` is declared before the other members, so the folder exists by the time the paths are
  // built from it.
  socket = dir / "pairbooth.sock";
  db = dir / "fruits.db";
  fruits = dir / "fruits.json";
  templates = dir / "templates";
  fs::create_directory(templates);
  writeFile(fruits, R"([{"name":"apple","img":"apple.png"},{"name":"pear","img":"pear.png"}])");
  writeFile(templates + "/vote.html", "{{range .}}<p>{{.Name}} {{.Img}} {{.Elo}}</p>{{end}}");
}

std::vector<std::string> Service::args(const std::vector<std::string>& extra) const {
  std::vector<std::string> all = {"--socket-path", socket,       "--database-path", db,
                                  "--fruits",      fruits,       "--template",      templates,
                                  "--users",       currentUser()};
  all.insert(all.end(), extra.begin(), extra.end());
  return all;
}

void Service::spawn(const std::vector<std::string>& extra, const ProcOptions& options) {
  // Move assignment swaps, so a process from an earlier spawn ends up in the temporary, which
  // kills it and removes its output at the end of this statement, after the new one has been
  // started.
  proc = testkit::start(binary(), args(extra), options);
}

void Service::start(const std::vector<std::string>& extra, const ProcOptions& options) {
  spawn(extra, options);
  // waitForErr gives up early if the process exits, so a bad option doesn't cost the full
  // time-out. FAIL() returns from this method only; the calling test goes on unless it checks for
  // a fatal failure.
  if (!proc.waitForErr("serving http...")) FAIL() << "service did not start:\n" << proc.err();
}

std::string currentUser() {
  // Looks up the effective user, and falls back to "root" when that id has no passwd entry.
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : "root";
}

Usage usage(pid_t pid, const std::string& besides) {
  Usage u;
  std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // For this process's own pid, the descriptor that the iterator holds open is counted as well,
  // equally in each reading, so differences between readings stay right.
  for (auto it = fs::directory_iterator(proc + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // A separate error code, because a descriptor may close between being listed and being read.
    // That must not end the loop through `ec`; its empty target counts under `fds`.
    std::error_code gone;
    if (!besides.empty() && fs::read_symlink(it->path(), gone).string().starts_with(besides))
      ++u.besidesFds;
    else
      ++u.fds;
  }
  for (auto it = fs::directory_iterator(proc + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++u.threads;
  std::string status = readFile(proc + "/status");
  // strtoul skips the blanks after the six characters of the label and stops before the unit, so
  // "VmRSS:   5120 kB" gives 5120. Without the line, as when the process is gone, the value stays
  // 0.
  if (size_t at = status.find("VmRSS:"); at != std::string::npos)
    u.rssKb = std::strtoul(status.c_str() + at + 6, nullptr, 10);
  return u;
}

Usage settle(pid_t pid, const Usage& before, int timeoutMs, const std::string& besides) {
  auto deadline = deadlineAfter(timeoutMs);
  Usage u = usage(pid, besides);
  // Fewer than before is fine, and memory is not compared. The caller must compare the result
  // itself, since a time-out returns the last reading just the same.
  while (Clock::now() < deadline && (u.fds > before.fds || u.threads > before.threads)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    u = usage(pid, besides);
  }
  return u;
}

Usage steady(pid_t pid, int quietMs, int timeoutMs) {
  auto deadline = deadlineAfter(timeoutMs);
  Usage last = usage(pid);
  auto since = Clock::now();
  // Each change restarts the quiet period, up to the overall deadline. `quietMs` is used as given,
  // whereas `timeoutMs` is scaled.
  while (Clock::now() < deadline && Clock::now() - since < std::chrono::milliseconds(quietMs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Usage u = usage(pid);
    if (u.fds != last.fds || u.threads != last.threads) since = Clock::now();
    last = u;
  }
  return last;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    // "a\n\nb" gives "a", "" and "b", while "a\n" gives just "a": a final line break does not
    // start another line.
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

bool isLogLine(std::string_view line, std::string_view file, std::string_view message) {
  // A '0' stands for any digit and other characters must match exactly. Only the form is checked,
  // so 9999/99/99 passes as a date.
  static const std::string_view shape = "0000/00/00 00:00:00 ";
  if (line.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i)
    if (shape[i] == '0' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
      return false;
  line.remove_prefix(shape.size());
  // For "app.cc:42: ready" the colon is at 6 and the digits end at 9, where ": " must follow;
  // dropping 11 characters leaves "ready". A space before the first colon means that the text is a
  // message and not a file name.
  if (!file.empty()) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    if (line.substr(0, colon).find(' ') != std::string_view::npos) return false;
    if (file != "*" && line.substr(0, colon) != file) return false;
    size_t digits = colon + 1;
    while (digits < line.size() && isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    if (digits == colon + 1 || line.substr(digits, 2) != ": ") return false;
    line.remove_prefix(digits + 2);
  }
  return line == message;
}

bool isLogMessage(std::string_view line, std::string_view message) {
  return isLogLine(line, "*", message);
}

size_t countLines(std::string_view log, std::string_view message) {
  size_t n = 0;
  for (const std::string& line : lines(log)) n += isLogMessage(line, message);
  return n;
}

std::string panicMessage(std::string_view log, size_t from) {
  const std::string_view mark = "http: panic serving @: ";
  size_t at = log.find(mark, from);
  if (at == std::string_view::npos) return "";
  at += mark.size();
  // Without a line break, find gives npos and the count is still huge, so substr runs to the end
  // of the log.
  return std::string(log.substr(at, log.find('\n', at) - at));
}

bool isSocket(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

DatabaseLock::DatabaseLock(const std::string& path, int busyMs) {
  // Opened without the create flag, so a missing file is an error and not a new empty database.
  // SQLite usually hands back a connection even when opening fails; its message is read before it
  // is closed.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = "cannot open " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    db = nullptr;
    return;
  }
  // Must precede BEGIN EXCLUSIVE, as it makes SQLite retry for up to `busyMs` instead of failing
  // at once on a locked file.
  sqlite3_busy_timeout(db, busyMs);
  char* message = nullptr;
  held = sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, &message) == SQLITE_OK;
  if (!held) {
    busy = sqlite3_errcode(db) == SQLITE_BUSY;
    error = std::string("BEGIN EXCLUSIVE: ") + (message ? message : sqlite3_errmsg(db));
  }
  sqlite3_free(message);
}

DatabaseLock::~DatabaseLock() {
  release();
}

void DatabaseLock::release() {
  if (!db) return;
  // COMMIT runs only if the transaction was begun; a connection that failed to get the lock is
  // just closed. Clearing `db` lets the destructor call this again after an explicit release.
  if (held) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  db = nullptr;
}

void DatabaseLock::exec(const std::string& sql) {
  // The fatal assertion leaves the method when the lock was not had, so `sql` doesn't run outside
  // the transaction. The check below is non-fatal so that `message` is still freed.
  ASSERT_TRUE(held) << error;
  char* message = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : sqlite3_errmsg(db));
  sqlite3_free(message);
}

std::string sqlite(const std::string& db, const std::string& query) {
  Proc p = start("/usr/bin/sqlite3", {db, query});
  EXPECT_EQ(p.wait(), 0) << p.err();
  return p.out();
}

int connectUnix(const std::string& path) {
  // Close-on-exec keeps programs started meanwhile from inheriting the connection, which would
  // hold it open after the test closes its end.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has closed gives an error instead of a SIGPIPE that would end
    // the test program. Such an error stops the sending silently; callers notice it in what they
    // read back.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// Bytes read past one response, kept for the next readResponse on the same descriptor.
std::mutex leftoverLock;
// Descriptor numbers are reused after close, so an entry left behind would be read as the start of
// another connection's data.
std::map<int, std::string> leftovers;

// Reads more bytes into `buf`; false on close, error or time-out.
bool readMore(int fd, std::string& buf, Clock::time_point deadline) {
  for (;;) {
    // Recomputed each round, so interruptions by signals don't lengthen the wait. Less than one
    // millisecond left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string readAll(int fd, int timeoutMs) {
  std::string buf;
  {
    std::lock_guard g(leftoverLock);
    // Indexing creates an empty entry when there is none, and the erase removes it either way. The
    // lock covers just the map, not the reading, so threads on other descriptors aren't held up.
    buf = std::move(leftovers[fd]);
    leftovers.erase(fd);
  }
  auto deadline = deadlineAfter(timeoutMs);
  while (readMore(fd, buf, deadline)) {
  }
  return buf;
}

std::string exchange(const std::string& socketPath, std::string_view request, int timeoutMs) {
  int fd = connectUnix(socketPath);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to " << socketPath;
    return "";
  }
  sendAll(fd, request);
  // Returns only when the server closes or time runs out, so a request that keeps the connection
  // alive costs the whole time-out.
  std::string got = readAll(fd, timeoutMs);
  ::close(fd);
  return got;
}

std::string Response::header(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (lower(k) == lower(std::string(name))) return v;
  return "";
}

bool Response::hasHeader(std::string_view name) const {
  for (auto& [k, v] : headers)
    if (lower(k) == lower(std::string(name))) return true;
  return false;
}

// Gathers bytes in `buf` and moves `pos` past each part as it is parsed. One deadline covers head
// and body together, and what lies beyond `pos` at the end is kept for the next call.
Response readResponse(int fd, bool head, int timeoutMs) {
  Response r;
  std::string buf;
  {
    std::lock_guard g(leftoverLock);
    buf = std::move(leftovers[fd]);
    leftovers.erase(fd);
  }
  auto deadline = deadlineAfter(timeoutMs);
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf, deadline)) {
      // A connection that ends before any byte is not a failure here: the caller gets status 0 and
      // an empty `raw`, and can test for that.
      if (!buf.empty()) ADD_FAILURE() << "response head cut short: " << buf;
      r.raw = buf;
      return r;
    }
  }
  std::string headText = buf.substr(0, end);
  size_t pos = end + 4;
  std::istringstream lines(headText);
  std::string line;
  std::getline(lines, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  r.version = line.substr(0, line.find(' '));
  // In "HTTP/1.1 404 Not Found" the version takes 8 characters, the code starts at 9 and the
  // reason at 13, that is 8 + 5.
  r.status = atoi(line.c_str() + r.version.size() + 1);
  if (line.size() > r.version.size() + 5) r.reason = line.substr(r.version.size() + 5);
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // Tested before the length headers, because an answer to HEAD may announce a Content-Length for
  // a body that is not sent, and waiting for it would run into the time-out.
  bool noBody = head || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (noBody) {
  } else if (lower(r.header("Transfer-Encoding")) == "chunked") {
    r.chunked = true;
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n", pos)) == std::string::npos)
        if (!readMore(fd, buf, deadline)) {
          ADD_FAILURE() << "chunked body cut short";
          r.raw = buf;
          return r;
        }
      // For "5\r\nhello\r\n0\r\n\r\n" the first size is 5 and data starts at 3, so 10 bytes are
      // needed and `pos` moves to 10. The zero chunk then moves it to 15, past the closing empty
      // line.
      size_t size = strtoul(buf.c_str() + pos, nullptr, 16);
      pos = eol + 2;
      while (buf.size() < pos + size + 2)
        if (!readMore(fd, buf, deadline)) {
          ADD_FAILURE() << "chunk cut short";
          r.raw = buf;
          return r;
        }
      r.body.append(buf, pos, size);
      pos += size + 2;
      if (size == 0) break;
    }
  } else if (r.hasHeader("Content-Length")) {
    size_t size = strtoul(r.header("Content-Length").c_str(), nullptr, 10);
    while (buf.size() < pos + size)
      if (!readMore(fd, buf, deadline)) {
        ADD_FAILURE() << "body cut short";
        break;
      }
    r.body = buf.substr(pos, size);
    // After a cut body `buf` is shorter than announced; the minimum keeps `pos` inside it, and
    // `body` holds what did arrive.
    pos = std::min(buf.size(), pos + size);
  } else {
    // With no length given, the body runs until the peer closes, so everything received belongs to
    // this response.
    while (readMore(fd, buf, deadline)) {
    }
    r.body = buf.substr(pos);
    pos = buf.size();
  }
  r.raw = buf.substr(0, pos);
  if (pos < buf.size()) {
    std::lock_guard g(leftoverLock);
    leftovers[fd] = buf.substr(pos);
  }
  return r;
}

Response request(const std::string& socketPath, std::string_view raw, bool head) {
  int fd = connectUnix(socketPath);
  if (fd < 0) {
    ADD_FAILURE() << "cannot connect to " << socketPath;
    return {};
  }
  sendAll(fd, raw);
  Response r = readResponse(fd, head);
  {
    // Cleared before the close, because once the number is free another thread's new connection
    // may get it and would find these bytes.
    std::lock_guard g(leftoverLock);
    leftovers.erase(fd);
  }
  ::close(fd);
  return r;
}

Response get(const std::string& socketPath, std::string_view target) {
  return request(socketPath, "GET " + std::string(target) +
                                 " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

void onOneCore(const std::function<void()>& startIt) {
  cpu_set_t all, one;
  // Affinity with id 0 is that of the calling thread, and threads or processes it creates inherit
  // it. If reading or setting it fails, the assertion returns without running `startIt`.
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  startIt();
  // Gives the cores back to this thread only; what was started inside keeps the single core.
  sched_setaffinity(0, sizeof all, &all);
}

}  // namespace testkit
