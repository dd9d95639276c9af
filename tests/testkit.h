// Support for black-box tests: scratch folders, the real binary as a child process, and raw
// HTTP exchanges over its Unix socket.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;  // SQLite's connection, for DatabaseLock

namespace testkit {

// How many times longer a wait may take in this build than in a plain one: 1, more under a
// sanitizer. Every time-out that the test kit takes is multiplied by it; a test that bounds a wait
// of its own multiplies by it too.
int timeScale();

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
  std::string path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

// The message of the exception that `fn` raises, or "(no failure)" when it returns.
std::string failure(const std::function<void()>& fn);

void writeFile(const std::string& path, std::string_view content);
std::string readFile(const std::string& path);  // "" when missing
std::string sourceDir();                        // the project's checkout
std::string binary();                           // build/pairbooth
// A stand-in for setfacl (tests/fake_setfacl.cpp): records each run in the file $PB_FAKE_LOG
// and then does what $PB_FAKE_ACTION says ("exit N", "signal N", "sleep", or "hold": take SIGINT or
// SIGTERM and die of it once the service's log holds $PB_FAKE_HOLD_TEXT; default exit 0).
std::string fakeSetfaclBinary();

struct ProcOptions {
  std::string argv0;             // default: the program path
  std::vector<std::string> env;  // "NAME=value" entries that replace or add
  std::string cwd;               // default: unchanged
  std::string stdinPath = "/dev/null";
};

// A child process whose standard output and error go to files in its own scratch folder.
struct Proc {
  pid_t pid = -1;
  std::string outPath, errPath;
  int status = -1;  // once ended: the exit status, or 128 + the signal number

  Proc() = default;
  Proc(Proc&& other) noexcept;
  Proc& operator=(Proc&& other) noexcept;
  ~Proc();  // kills a process still running

  std::string out() const;
  std::string err() const;
  // Waits until standard error holds `needle`; false after the time-out or when the process
  // ended first.
  bool waitForErr(std::string_view needle, int timeoutMs = 30000) const;
  // What standard error holds past its first `mark` bytes, once that part holds `needle` or the
  // time-out has passed.
  std::string errAfter(size_t mark, std::string_view needle, int timeoutMs = 30000) const;
  // Waits for the end; returns the status, or -1 after the time-out (then it kills).
  int wait(int timeoutMs = 30000);
  bool running();
  void kill(int signal);
};

Proc start(const std::string& program, const std::vector<std::string>& args,
           const ProcOptions& options = {});

// The service on a scratch folder: example-like fruits, a template folder and a socket path.
struct Service {
  TempDir dir;
  std::string socket, db, fruits, templates;
  Proc proc;

  Service();  // writes two fruits and a one-line vote.html; does not start
  // The arguments that start() passes, followed by `extra` (a later option wins).
  std::vector<std::string> args(const std::vector<std::string>& extra = {}) const;
  // Starts like start() but returns at once, without waiting for anything.
  void spawn(const std::vector<std::string>& extra = {}, const ProcOptions& options = {});
  // Starts with --socket-path, --database-path, --fruits, --template and --users plus `extra`;
  // waits for "serving http..." and fails the test when it does not come.
  void start(const std::vector<std::string>& extra = {}, const ProcOptions& options = {});
  std::string log() const { return proc.err(); }
};

std::string currentUser();

// One service for every test of a suite: made and started before the suite's first test, stopped
// after its last. `Suite` derives from SharedService<Suite> and may give
// `static void prepare(Service&)`, which changes the scratch files (fruits, vote.html) before the
// start. Tests of the suite only read `service` (one thread: the test's).
template <class Suite>
struct SharedService : ::testing::Test {
  static inline Service* service = nullptr;
  static void prepare(Service&) {}
  static void SetUpTestSuite() {
    service = new Service;
    Suite::prepare(*service);
    service->start();
  }
  static void TearDownTestSuite() {
    delete service;
    service = nullptr;
  }
  static const std::string& sock() { return service->socket; }
  // How much log there is now: a mark for logAfter.
  static size_t logMark() { return service->log().size(); }
  // Log text written after `mark` bytes, once it holds `needle` (or after two seconds, scaled).
  static std::string logAfter(size_t mark, std::string_view needle) {
    return service->proc.errAfter(mark, needle, 2000);
  }
};

// Whether `path` itself (not what a link there points to) is a socket.
bool isSocket(const std::string& path);

// An outside connection's hold on an SQLite database file, as another process's writer would
// have it: BEGIN EXCLUSIVE from the constructor (waiting up to `busyMs` for the lock) until
// release() or the end of the scope. Owned by the test; used by one thread at a time.
struct DatabaseLock {
  bool held = false;  // whether the lock was had
  bool busy = false;  // not had because others held the file for all of `busyMs`
  std::string error;  // why not, when not held
  explicit DatabaseLock(const std::string& path, int busyMs = 5000);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  void release();  // commits and closes; nothing when done already
  // Runs `sql` inside the held transaction, as that writer would; fails the test when it fails.
  void exec(const std::string& sql);

 private:
  ::sqlite3* db = nullptr;
};

// Runs the sqlite3 shell on the database file, as an outside program would; its standard output.
// Fails the test when the shell fails.
std::string sqlite(const std::string& db, const std::string& query);

// Runs `startIt` with this process held to the first core it may use, then lets it use all of
// them again: a service started inside inherits the single core, so it has a single event loop.
void onOneCore(const std::function<void()>& startIt);

// What a process holds, from /proc (`pid` may be this process's own). Descriptors whose target
// starts with `besides` (such as a database file, of which a pool keeps as many connections as
// it likes up to its bound) are counted apart in `besidesFds`, not in `fds`.
struct Usage {
  size_t fds = 0, threads = 0, rssKb = 0, besidesFds = 0;
};
Usage usage(pid_t pid, const std::string& besides = "");
// Waits until the process holds no more descriptors and threads than `before` (a socket closing
// or an idle worker leaving takes a moment), or the time-out; the last reading.
Usage settle(pid_t pid, const Usage& before, int timeoutMs = 30000,
             const std::string& besides = "");
// A baseline undisturbed by what earlier work still closes: waits until the descriptor and
// thread counts have not changed for `quietMs`, or the time-out; the last reading.
Usage steady(pid_t pid, int quietMs, int timeoutMs = 30000);

// The log's lines without their line breaks; a last line without one is kept.
std::vector<std::string> lines(std::string_view text);
// Whether `line` is one log line: "YYYY/MM/DD HH:MM:SS ", then "FILE:LINE: " for a positioned
// line (`file` "*" takes any short file name; "" means an unpositioned line), then `message`.
bool isLogLine(std::string_view line, std::string_view file, std::string_view message);
// Whether `line` is a positioned log line with `message`, whichever source line wrote it: only the
// tests of the positioned format itself look at the file name.
bool isLogMessage(std::string_view line, std::string_view message);
// How many lines of the log are positioned lines with exactly `message`.
size_t countLines(std::string_view log, std::string_view message);
// The message of the first "http: panic serving @: " entry (a failed handler of an unnamed peer)
// in `log` from byte `from` on, up to the end of its first line; "" when there is none.
std::string panicMessage(std::string_view log, size_t from = 0);

// Raw I/O on the socket.
int connectUnix(const std::string& path);  // -1 on failure
void sendAll(int fd, std::string_view bytes);
// Reads until the peer closes (or the time-out); returns what arrived.
std::string readAll(int fd, int timeoutMs = 30000);
// One connection: send the bytes, read until the server closes.
std::string exchange(const std::string& socketPath, std::string_view request,
                     int timeoutMs = 30000);

struct Response {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;                                          // de-chunked
  bool chunked = false;
  std::string raw;                                  // the bytes of this response
  std::string header(std::string_view name) const;  // first value, case-insensitive; ""
  bool hasHeader(std::string_view name) const;
};

// Reads one response from the connection (Content-Length, chunked, or to the close).
// `head` is true for an answer to HEAD. Fails the test on a malformed or cut answer.
Response readResponse(int fd, bool head = false, int timeoutMs = 30000);
// A whole exchange of one request on a fresh connection.
Response request(const std::string& socketPath, std::string_view raw, bool head = false);
// "GET <target> HTTP/1.1" with Host and Connection: close.
Response get(const std::string& socketPath, std::string_view target);

}  // namespace testkit
