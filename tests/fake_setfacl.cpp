// Stands in for the access-list tool in black-box tests. Appends one line per run to the file
// named by PB_FAKE_LOG:
//   ARGV0|ARG1|... fds=IN,OUT,ERR umask=NNNN cwd=DIR pid=N
// then acts as PB_FAKE_ACTION says: "exit N", "signal N" (kills itself), "sleep" (waits to be
// killed), "hold" (takes SIGINT or SIGTERM but dies of it only once its parent's standard error, a
// file, holds the text PB_FAKE_HOLD_TEXT, or the parent has ended); nothing means exit 0.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string target(int fd) {
  char buf[PATH_MAX];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n < 0 ? "closed" : std::string(buf, static_cast<size_t>(n));
}

bool fileHolds(const char* path, const char* text) {
  FILE* f = fopen(path, "r");
  if (!f) return false;
  std::string content;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) content.append(buf, n);
  fclose(f);
  return content.find(text) != std::string::npos;
}

// Dies of the first SIGINT or SIGTERM, but not before `text` shows in the parent's standard error.
[[noreturn]] void holdDeath(const char* text, const sigset_t& stops, pid_t parent) {
  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  std::string log = "/proc/" + std::to_string(parent) + "/fd/2";
  while (!fileHolds(log.c_str(), text) && getppid() == parent) usleep(1000);
  signal(sig, SIG_DFL);
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
  kill(getpid(), sig);
  _exit(111);  // not reached: the signal is fatal now
}

}  // namespace

int main(int argc, char** argv) {
  const char* action = getenv("PB_FAKE_ACTION");
  // Blocked before the run is recorded: a test signals only once it sees the record.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  bool hold = action && strcmp(action, "hold") == 0;
  pid_t parent = getppid();
  if (hold) sigprocmask(SIG_BLOCK, &stops, nullptr);

  std::string line;
  for (int i = 0; i < argc; ++i) line += (i ? "|" : "") + std::string(argv[i]);
  line += " fds=" + target(0) + "," + target(1) + "," + target(2);
  mode_t mask = umask(0);
  char octal[8];
  snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mask));
  char cwd[PATH_MAX];
  line += std::string(" umask=") + octal + " cwd=" + (getcwd(cwd, sizeof cwd) ? cwd : "?");
  line += " pid=" + std::to_string(getpid()) + "\n";
  if (const char* log = getenv("PB_FAKE_LOG")) {
    if (FILE* f = fopen(log, "a")) {
      fputs(line.c_str(), f);
      fclose(f);
    }
  }

  if (!action) return 0;
  if (hold) {
    const char* text = getenv("PB_FAKE_HOLD_TEXT");
    holdDeath(text ? text : "", stops, parent);
  }
  if (strncmp(action, "exit ", 5) == 0) return atoi(action + 5);
  if (strncmp(action, "signal ", 7) == 0) {
    kill(getpid(), atoi(action + 7));
    return 0;  // reached only if the signal was blocked or ignored
  }
  if (strcmp(action, "sleep") == 0) {
    for (;;) pause();
  }
  return 0;
}
