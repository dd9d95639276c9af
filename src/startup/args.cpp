#include "startup/args.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flags/flags.h"
#include "log/log.h"
#include "sys/sys.h"

namespace {

// In the order of definition; the usage text sorts them by name.
const std::vector<flags::Option> options = {
    {"socket-path", "/tmp/pairbooth.sock", "Path to the Unix socket"},
    {"users", "", "Comma-separated list of users for ACL"},
    {"database-path", "/tmp/pairbooth.db", "Path to the SQLite database"},
    {"fruits", "/dev/null", "Path to the fruits file"},
    {"template", "", "Path to the template directory"},
};

void writeOut(int fd, std::string_view text) {
  try {
    sys::writeAll(fd, text, fd == STDOUT_FILENO ? "stdout" : "stderr");
  } catch (const std::exception&) {
    // A message that cannot be shown changes nothing of the exit status that follows it.
  }
}

// Every comma separates, so "a,,b" holds an empty name and "," two of them.
std::vector<std::string> splitUsers(const std::string& list) {
  std::vector<std::string> users;
  size_t start = 0;
  for (;;) {
    size_t comma = list.find(',', start);
    // Without a further comma the count is npos minus start, which substr cuts to the end of the
    // list: "a,b" gives "a", then "b".
    users.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return users;
    start = comma + 1;
  }
}

// The one run context; never destroyed, as request threads may outlive main's return.
Context* context = nullptr;

}  // namespace

Context& getArgs(int argc, char** argv) {
  std::string program = argc > 0 && argv[0] ? argv[0] : "";
  // With argc 0 there is no program name to skip, and the range stays empty.
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto result = flags::parse(options, args);
  if (std::holds_alternative<flags::Help>(result)) {
    writeOut(STDERR_FILENO, flags::usage(program, options));
    std::exit(0);
  }
  if (auto* e = std::get_if<flags::Error>(&result)) {
    writeOut(STDERR_FILENO, e->message + "\n" + flags::usage(program, options));
    std::exit(2);
  }
  auto& values = std::get<flags::Values>(result);
  auto value = [&](std::string_view name) { return flags::value(options, values, name); };

  // Checked before the template, so when both are missing only this message appears.
  if (value("users").empty()) {
    writeOut(STDOUT_FILENO, "You must specify at least one user with --users\n");
    std::exit(1);
  }
  if (value("template").empty()) {
    writeOut(STDOUT_FILENO, "You must specify a template directory with --template\n");
    std::exit(1);
  }

  std::string databasePath = value("database-path");
  logPrint("opening database at", databasePath, "with foreign keys enabled");
  // The suffix is part of the open string only; the logged path leaves it out.
  sql::DB db = sql::open(databasePath + "?_foreign_keys=on");

  context = new Context{std::move(db), splitUsers(value("users")), value("template"),
                        value("socket-path"), value("fruits")};
  return *context;
}
