// pairbooth-votes: counts the visitors' choices in the service's log (its own, or the journal's)
// for the fruits of its database and prints the table (or, with --json, one JSON object). Exits 0
// with the report, 2 on a bad command line, a database that cannot be read, or a log file that
// cannot be opened or read; then nothing goes to standard output.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "sql/sql.h"
#include "sys/sys.h"
#include "votes/votes.h"

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // standard output gone: nothing left to tell
    text.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void fail(const std::string& message) {
  writeAll(2, "pairbooth-votes: " + message + "\n");
  _exit(2);
}

struct Input {
  std::string name;  // as the messages show it
  int fd;
};

// The fruits of the table, read in one short query on a read-only connection, which is closed
// again before the long read of the log: the service's writes never wait for this tool.
std::vector<std::string> fruitNames(const std::string& databasePath) {
  // The same connection string as the service builds, so that the same path names the same file.
  sql::DB db = sql::openReadOnly(databasePath + "?_foreign_keys=on");
  return sql::queryColumn(db, "SELECT name FROM fruits WHERE name IS NOT NULL");
}

}  // namespace

int main(int argc, char** argv) {
  votes::Options options;
  try {
    options = votes::parseOptions(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const votes::UsageError& e) {
    writeAll(2, "pairbooth-votes: " + std::string(e.what()) + "\n" + std::string(votes::usage));
    return 2;
  }
  if (options.help) {
    writeAll(1, votes::usage);
    return 0;
  }
  if (options.version) {
    writeAll(1, "pairbooth-votes " PB_VERSION "\n");
    return 0;
  }

  // Without a file the log comes on standard input; from a terminal that would wait for typing
  // that nobody means to do ("-" still asks for it).
  if (options.files.empty()) {
    if (isatty(0)) {
      writeAll(2, "pairbooth-votes: no log: name a FILE, or give the log on standard input\n" +
                      std::string(votes::usage));
      return 2;
    }
    options.files.push_back("-");
  }
  // Every log is opened before anything is read, so that a wrong name fails at once.
  std::vector<Input> inputs;
  for (const std::string& file : options.files) {
    if (file == "-") {
      inputs.push_back({"standard input", 0});
      continue;
    }
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail("open " + logEscape(file) + ": " + sys::systemErrorText(errno));
    inputs.push_back({logEscape(file), fd});
  }

  std::vector<std::string> names;
  try {
    names = fruitNames(options.databasePath);
  } catch (const std::exception& e) {
    fail("database " + logEscape(options.databasePath) + ": " + e.what());
  }

  votes::Counter counter = votes::makeCounter(names, options.since, options.until);
  for (const Input& in : inputs) {
    try {
      votes::countFd(counter, in.fd);
    } catch (const std::exception& e) {
      fail("read " + in.name + ": " + e.what());
    }
  }
  writeAll(1, options.json ? votes::json(counter.tally, options.perInstance)
                           : votes::table(counter.tally, options.perInstance));
  return 0;
}
