// pairbooth-check-template DIR [FRUITS]: reads, parses and runs DIR/vote.html as the vote page
// does, over two fruits, so that an operator sees a template error before visitors do. Prints
// nothing and exits 0 when the template is sound; prints the message that the service would log
// and exits 1 when it is not; exits 2 on a usage error or an unusable fruits file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "store/seed.h"
#include "sys/sys.h"
#include "web/page.h"

namespace {

constexpr std::string_view usage = "usage: pairbooth-check-template DIR [FRUITS]\n";

// The rating that every stored fruit has, whatever its fruits file says.
constexpr int64_t storedElo = 1400;

// Text for the operator; one that cannot be shown changes nothing of the exit status.
void print(std::string_view text, int fd = STDERR_FILENO) {
  try {
    sys::writeAll(fd, text, fd == STDOUT_FILENO ? "stdout" : "stderr");
  } catch (const std::exception&) {
  }
}

// The page's two fruits: the first two names of the fruits file, as the store keeps them (a
// repeated name is stored once), or two examples. Raises the store's errors.
std::vector<Fruit> twoFruits(const char* fruitsPath) {
  if (!fruitsPath) return {{"Apple", "apple.jpg", storedElo}, {"Cherry", "cherry.jpg", storedElo}};
  std::vector<Fruit> two;
  for (Fruit& f : parseFruits(readFruitsFile(fruitsPath))) {
    if (!two.empty() && f.Name == two.front().Name) continue;
    f.Elo = storedElo;
    two.push_back(f);
    if (two.size() == 2) return two;
  }
  throw std::runtime_error("the vote page needs at least two fruits with different names");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "-h" || args[0] == "--help")) {
    print(usage, STDOUT_FILENO);
    return 0;
  }
  if (args.empty() || args.size() > 2 || args[0].starts_with("-") ||
      (args.size() == 2 && args[1].starts_with("-"))) {
    print(usage);
    return 2;
  }

  std::vector<Fruit> fruits;
  try {
    fruits = twoFruits(argc > 2 ? argv[2] : nullptr);
  } catch (const std::exception& e) {
    print(logEscape(e.what()) + "\n");  // as the service's start-up or page would say it
    return 2;
  }

  // The page's output goes to the visitor piece by piece; here it goes to the null device, so
  // that an error after any amount of output is still reported.
  int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  try {
    tmpl::Template set = loadVoteTemplate(argv[1]);
    tmpl::execute(set, "vote.html", voteData(fruits[0], fruits[1]),
                  [sink](std::string_view piece) { sys::writeAll(sink, piece, "/dev/null"); });
  } catch (const std::exception& e) {
    // The words of the service's "http: panic serving @: MESSAGE" entry, escaped as there.
    print(logEscape(e.what()) + "\n");
    return 1;
  }
  return 0;
}
