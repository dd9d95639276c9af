// pairbooth-check-template [--user NAME] DIR [FRUITS]: the check before a restart or before a new
// page goes live. Reads the fruits file FRUITS as the service's start-up does, then reads,
// parses and runs DIR/vote.html as the vote page does, over every pair of fruits that the page
// can draw from FRUITS, and reads both files once more as the service's account, so that an
// operator sees an error before visitors do. Prints nothing and exits 0 when all is sound;
// prints the message that the service would log and exits 1 when the page fails; exits 2 on a
// usage error or an unusable fruits file; exits 3 when everything it could check is sound but
// something was left unchecked (it says what: the read as the account, or, without FRUITS, the
// service's fruits).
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

constexpr std::string_view help =
    "Checks a page template and the fruits file before a restart, or before a new page goes\n"
    "live, as the pairbooth service would meet them:\n"
    "  - FRUITS, the fruits file, read and parsed as the service's start-up does;\n"
    "  - DIR/vote.html, read, parsed and run as the vote page does, over every pair of fruits\n"
    "    that the page can draw from FRUITS (every ordered pair up to 64 fruits; with more,\n"
    "    each fruit once in either place), with the service's step and memory budgets;\n"
    "  - that the service's account NAME (default pairbooth) can read both files, through\n"
    "    every folder on the way (needs root, unless run as NAME).\n"
    "Without FRUITS the page runs over two example fruits only, and the service's fruits are\n"
    "not checked; give the file that the service is given (PAIRBOOTH_FRUITS).\n"
    "It cannot see the service unit's sandbox: a file that the unit hides or replaces\n"
    "(ProtectHome= hides /home, /root and /run/user, PrivateTmp= gives the service a /tmp of\n"
    "its own, PrivateDevices= a /dev of its own, and the like) passes here and fails in the\n"
    "service. Keep the files elsewhere, such as under /etc/pairbooth or /srv/pairbooth.\n"
    "Exit status: 0 all sound, nothing printed; 1 the page fails (the message that the\n"
    "service would log); 2 a usage error or an unusable fruits file; 3 sound as far as\n"
    "checked, with a \"not checked:\" line for what was not.\n"
    "  --user NAME  the account the service runs as (default pairbooth)\n"
    "  --version    print the version and exit\n";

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

// How the service reads one of its files: raises "open PATH: REASON" and the like.
using Reader = std::string (*)(const std::string& path);

// Reads `path` with `read` as the account `name` would, with its user, group and supplementary
// groups: in this process when it runs as that account, else in a child process that takes the
// identity (so that modes, access lists and every folder on the way count as they do for the
// service). Returns "" when the account read the file, or why the read could not be tried (no
// such account; the checker is neither root nor the account). Raises the read's failure in the
// words of the service ("open PATH: permission denied"). Main thread of a single-threaded
// process (it forks).
std::string readAsAccount(const std::string& name, const std::string& path, Reader read) {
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
    read(path);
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
        read(path);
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
  if (argc == 2) {
    std::string_view a = argv[1];
    if (a == "-h" || a == "--help" || a == "-help") {
      print(std::string(usage) + std::string(help), STDOUT_FILENO);
      return 0;
    }
    if (a == "--version" || a == "-version") {
      print("pairbooth-check-template " PB_VERSION "\n", STDOUT_FILENO);
      return 0;
    }
  }
  Options options;
  if (!parseOptions(argc, argv, options)) {
    print(usage);
    return 2;
  }

  // The fruits file first, as the service's start-up meets it: as the checker, then as the
  // account.
  std::vector<Fruit> fruits;
  std::string notChecked;  // why the account's reads could not be tried; "" when they were
  try {
    fruits = pageFruits(options.fruitsPath);
  } catch (const std::exception& e) {
    print(logEscape(e.what()) + "\n");  // as the service's start-up or page would say it
    return 2;
  }
  if (options.fruitsPath) {
    try {
      notChecked = readAsAccount(options.account, fromRoot(options.fruitsPath), readFruitsFile);
    } catch (const std::exception& e) {
      print(logEscape(e.what()) + "\n(read as the user " + logEscape(options.account) + ")\n");
      return 2;
    }
  }

  // Each failure is printed in the words of the service's "http: panic serving @: MESSAGE"
  // entry, escaped as there; a line after it tells what the service's log does not. The file
  // is read as the checker first, then as the account, then parsed and run: the order in which
  // the page meets these failures.
  std::string voteFile = std::string(options.templateDir) + "/vote.html";
  std::string voteText;
  try {
    voteText = readTemplateFile(voteFile);
  } catch (const std::exception& e) {
    print(logEscape(e.what()) + "\n");
    return 1;
  }
  // The account's reads fail alike for both files when they cannot be tried: one reason.
  if (notChecked.empty()) {
    try {
      notChecked = readAsAccount(options.account, fromRoot(voteFile), readTemplateFile);
    } catch (const std::exception& e) {
      print(logEscape(e.what()) + "\n(read as the user " + logEscape(options.account) + ")\n");
      return 1;
    }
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
  // A page that passed over the examples may still fail for one of the service's fruits.
  if (!options.fruitsPath) {
    notChecked +=
        "not checked: the service's fruits: no FRUITS given, so the page ran over two "
        "examples only (" +
        text::quote(fruits[0].Name) + " and " + text::quote(fruits[1].Name) + ")\n";
  }
  if (!notChecked.empty()) {
    print(notChecked);
    return 3;
  }
  return 0;
}
