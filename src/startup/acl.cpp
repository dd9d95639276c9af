#include "startup/acl.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "log/log.h"
#include "startup/lifecycle.h"
#include "sys/sys.h"

extern char** environ;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

std::string lookPath(std::string_view name, std::string_view searchPath,
                     bool (*executable)(const std::string& path)) {
  std::string prefix = "exec: \"" + std::string(name) + "\": ";
  size_t start = 0;
  while (!searchPath.empty() && start <= searchPath.size()) {
    size_t colon = searchPath.find(':', start);
    if (colon == std::string_view::npos) colon = searchPath.size();
    std::string_view dir = searchPath.substr(start, colon - start);
    start = colon + 1;

    std::string path = dir.empty() ? "." : std::string(dir);
    if (path.back() != '/') path += '/';
    path += name;
    if (!executable(path)) continue;
    // A program picked up from a relative entry depends on wherever the service was started.
    if (dir.empty() || dir[0] != '/')
      throw std::runtime_error(prefix +
                               "cannot run executable found relative to current directory");
    return path;
  }
  throw std::runtime_error(prefix + "executable file not found in $PATH");
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    return code == 0 ? "" : "exit status " + std::to_string(code);
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + sys::signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "wait status " + std::to_string(status);  // stopped or continued: not asked for
}

namespace {

// Spawns the tool and waits for it; the failure text, or "" on success.
std::string runTool(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // The service blocks SIGINT and SIGTERM for its signal watcher; the tool must not inherit
  // that, nor any disposition the server set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid;
  int err = posix_spawn(&pid, path.c_str(), &files, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&files);
  if (err != 0) return "fork/exec " + path + ": " + sys::systemErrorText(err);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "wait: " + sys::systemErrorText(errno);
  }
  return waitStatusText(status);
}

}  // namespace

void setACL(const std::string& socketPath, const std::string& user) {
  const char* searchPath = ::getenv("PATH");
  std::string failure;
  try {
    std::string path = lookPath("setfacl", searchPath ? searchPath : "", isExecutableFile);
    failure = runTool(path, {"setfacl", "-m", "u:" + user + ":rwx", socketPath});
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  if (failure.empty()) return;
  // Ctrl-C reaches the tool as well as the service: a tool that died of it is no failure of
  // its own, and the orderly stop must win.
  yieldToStop();
  fatal("failed to set ACL: " + failure);
}
