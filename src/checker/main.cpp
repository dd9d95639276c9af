// pairbooth-check-template [--user NAME] DIR [FRUITS]: reads, parses and runs DIR/vote.html as
// the vote page does, over every pair of fruits that the page can draw from FRUITS, and reads it
// once more as the service's account, so that an operator sees a template error before
// visitors do. Prints nothing and exits 0 when the template is sound; prints the message that
// the service would log and exits 1 when it is not; exits 2 on a usage error or an unusable
// fruits file; exits 3 when everything it could check is sound but it could not read the file
// as the account (it says why).
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "log/log.h"
#include "store/seed.h"
#include "sys/sys.h"
#include "text/text.h"
#include "web/page.h"

namespace {

constexpr std::string_view usage = "usage: pairbooth-check-template [--user NAME] DIR [FRUITS]\n";

// The account of the package's service unit.
constexpr std::string_view defaultAccount = "pairbooth";

// The rating that every stored fruit has, whatever its fruits file says.
constexpr int64_t storedElo = 1400;

// Up to this many ordered pairs the page runs over every one of them; beyond it, over each
// fruit once in the first place and once in the second (n pairs), so that a large fruits file
// still takes seconds, not hours.
constexpr size_t maxOrderedPairs = 4096;

// Text for the operator; one that cannot be shown changes nothing of the exit status.
void print(std::string_view text, int fd = STDERR_FILENO) {
  try {
    sys::writeAll(fd, text, fd == STDOUT_FILENO ? "stdout" : "stderr");
  } catch (const std::exception&) {
  }
}

struct Options {
  std::string account{defaultAccount};
  const char* templateDir = nullptr;
  const char* fruitsPath = nullptr;  // none: two examples
};

// The command line, or false for a usage error.
bool parseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  while (i < argc && std::string_view(argv[i]).starts_with("-")) {
    std::string_view a = argv[i];
    if ((a == "--user" || a == "-user") && i + 1 < argc) {
      options.account = argv[i + 1];
      i += 2;
    } else if (a.starts_with("--user=") || a.starts_with("-user=")) {
      options.account = a.substr(a.find('=') + 1);
      ++i;
    } else {
      return false;
    }
  }
  int rest = argc - i;
  if (rest < 1 || rest > 2 || options.account.empty()) return false;
  for (int k = i; k < argc; ++k)
    if (std::string_view(argv[k]).starts_with("-")) return false;
  options.templateDir = argv[i];
  if (rest == 2) options.fruitsPath = argv[i + 1];
  return true;
}

// The fruits that the page can draw: those of the fruits file as the store keeps them (a
// repeated name is stored once, the first wins; every rating is 1400), or two examples. Raises
// the store's errors, and the page's own when fewer than two names are left.
std::vector<Fruit> pageFruits(const char* fruitsPath) {
  if (!fruitsPath) return {{"Apple", "apple.jpg", storedElo}, {"Cherry", "cherry.jpg", storedElo}};
  std::vector<Fruit> kept;
  std::unordered_set<std::string> names;
  for (Fruit& f : parseFruits(readFruitsFile(fruitsPath))) {
    if (!names.insert(f.Name).second) continue;
    f.Elo = storedElo;
    kept.push_back(std::move(f));
  }
  if (kept.size() < 2)
    throw std::runtime_error("the vote page needs at least two fruits with different names");
  return kept;
}

// The pairs the page is run over, as positions in `fruits` (at least two), the first two fruits
// of the file first: every ordered pair while there are at most maxOrderedPairs, else each fruit
// followed by the next one (the last by the first).
std::vector<std::pair<size_t, size_t>> pagePairs(size_t n) {
  std::vector<std::pair<size_t, size_t>> pairs;
  if (n * (n - 1) <= maxOrderedPairs) {
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < n; ++j)
        if (i != j) pairs.emplace_back(i, j);
  } else {
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(i, (i + 1) % n);
  }
  return pairs;
}

// `path` as a path from the root: a relative one joined to the working directory, "." steps
// dropped (".." steps stay: they walk through the folder before them). The service is given its
// template folder from the root (the unit's working directory is not the operator's), and a
// relative path would spare the reader the search permission of the folders above the working
// directory. `path` itself when the working directory is gone.
std::string fromRoot(const std::string& path) {
  std::string whole = path;
  if (!path.starts_with("/")) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return path;
    whole = cwd.string() + "/" + path;
  }
  std::string out;
  size_t at = 0;
  while (at < whole.size()) {
    size_t end = whole.find('/', at);
    if (end == std::string::npos) end = whole.size();
    std::string_view step(whole.data() + at, end - at);
    if (!step.empty() && step != ".") out += "/" + std::string(step);
    at = end + 1;
  }
  return out.empty() ? "/" : out;
}

// Reads `path` as the account `name` would, with its user, group and supplementary groups: in
// this process when it runs as that account, else in a child process that takes the identity
// (so that modes, access lists and every folder on the way count as they do for the service).
// Returns "" when the account read the file, or why the read could not be tried (no such
// account; the checker is neither root nor the account). Raises the read's failure in the words
// of the page ("open PATH: permission denied"). Main thread of a single-threaded process (it
// forks).
std::string readAsAccount(const std::string& name, const std::string& path) {
  errno = 0;
  passwd* pw = ::getpwnam(name.c_str());
  if (!pw) {
    // glibc leaves one of these (or nothing) when the name is simply not there.
    if (errno != 0 && errno != ENOENT && errno != ESRCH && errno != EBADF && errno != EPERM)
      return "cannot look up the user " + name + ": " + sys::systemErrorText(errno);
    return "no user " + name + " on this machine (name the service's account with --user)";
  }
  uid_t uid = pw->pw_uid;
  gid_t gid = pw->pw_gid;
  if (::geteuid() == uid) {
    readTemplateFile(path);
    return "";
  }
  if (::geteuid() != 0)
    return "reading as the user " + name + " needs root (run the checker as root or as " + name +
           ")";

  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0)
    return "cannot read as the user " + name + ": pipe: " + sys::systemErrorText(errno);
  pid_t child = ::fork();
  if (child < 0) {
    int e = errno;
    ::close(channel[0]);
    ::close(channel[1]);
    return "cannot read as the user " + name + ": fork: " + sys::systemErrorText(e);
  }
  if (child == 0) {
    // 'R' read, 'F' the read failed, 'N' the identity could not be taken; then the words.
    ::close(channel[0]);
    std::string answer;
    if (::initgroups(name.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
      answer = "Ncannot take the identity of the user " + name + ": " + sys::systemErrorText(errno);
    } else {
      try {
        readTemplateFile(path);
        answer = "R";
      } catch (const std::exception& e) {
        answer = std::string("F") + e.what();
      }
    }
    try {
      sys::writeAll(channel[1], answer, "the answer pipe");
    } catch (const std::exception&) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string answer;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(channel[0], buffer, sizeof buffer);
    if (n > 0) {
      answer.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (answer == "R") return "";
  if (answer.starts_with("F")) throw std::runtime_error(answer.substr(1));
  if (answer.starts_with("N")) return answer.substr(1);
  return "the read as the user " + name + " ended without an answer";
}

// The page run over one pair of fruits into the null device, so that an error after any amount
// of output is still reported. Raises the page's failure.
void runPage(const tmpl::Template& set, const Fruit& one, const Fruit& two, int sink) {
  tmpl::execute(set, "vote.html", voteData(one, two),
                [sink](std::string_view piece) { sys::writeAll(sink, piece, "/dev/null"); });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help")) {
    print(usage, STDOUT_FILENO);
    return 0;
  }
  Options options;
  if (!parseOptions(argc, argv, options)) {
    print(usage);
    return 2;
  }

  std::vector<Fruit> fruits;
  try {
    fruits = pageFruits(options.fruitsPath);
  } catch (const std::exception& e) {
    print(logEscape(e.what()) + "\n");  // as the service's start-up or page would say it
    return 2;
  }

  // Each failure is printed in the words of the service's "http: panic serving @: MESSAGE"
  // entry, escaped as there; a line after it tells what the service's log does not. The file
  // is read as the checker first, then as the account, then parsed and run: the order in which
  // the page meets these failures.
  std::string voteFile = std::string(options.templateDir) + "/vote.html";
  std::string voteText, notChecked;
  try {
    voteText = readTemplateFile(voteFile);
  } catch (const std::exception& e) {
    print(logEscape(e.what()) + "\n");
    return 1;
  }
  try {
    notChecked = readAsAccount(options.account, fromRoot(voteFile));
  } catch (const std::exception& e) {
    print(logEscape(e.what()) + "\n(read as the user " + logEscape(options.account) + ")\n");
    return 1;
  }
  if (!notChecked.empty()) notChecked = "not checked: " + logEscape(notChecked) + "\n";

  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<std::pair<size_t, size_t>> pairs = pagePairs(fruits.size());
  size_t at = 0;
  try {
    tmpl::Template set = tmpl::parse("vote.html", voteText);
    for (; at < pairs.size(); ++at)
      runPage(set, fruits[pairs[at].first], fruits[pairs[at].second], sink);
  } catch (const std::exception& e) {
    std::string report = logEscape(e.what()) + "\n";
    // When the first pair passed, the page fails for some fruits only: name the pair.
    if (at > 0) {
      report += "(with the fruits " + text::quote(fruits[pairs[at].first].Name) + " and " +
                text::quote(fruits[pairs[at].second].Name) + ", pair " + std::to_string(at + 1) +
                " of " + std::to_string(pairs.size()) + ")\n";
    }
    print(report + notChecked);
    return 1;
  }
  if (!notChecked.empty()) {
    print(notChecked);
    return 3;
  }
  return 0;
}
