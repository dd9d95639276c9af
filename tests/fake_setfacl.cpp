// Stands in for the access-list tool in black-box tests. Appends one line per run to the file
// named by PB_FAKE_LOG:
//   ARGV0|ARG1|... fds=IN,OUT,ERR umask=NNNN cwd=DIR pid=N
// then acts as PB_FAKE_ACTION says: "exit N", "signal N" (kills itself), "sleep" (waits to be
// killed); nothing means exit 0.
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

}  // namespace

int main(int argc, char** argv) {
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

  const char* action = getenv("PB_FAKE_ACTION");
  if (!action) return 0;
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
