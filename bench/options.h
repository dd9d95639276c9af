// Command-line options of the bench tools: "--name value" pairs and bare "--flag"s, read in
// order. A bad or missing value goes to the tool's usage function, which ends the process.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace options {

// A finite decimal number of at least `low`, or nothing: empty text, trailing characters,
// "nan" and "inf" are refused.
std::optional<double> parseNumber(std::string_view text, double low);

struct Cursor {
  // `usage` must not return; its `why` is null for --help.
  Cursor(int argc, char** argv, void (*usage)(const char* why))
      : argc(argc), argv(argv), usage(usage) {}

  int argc;
  char** argv;
  void (*usage)(const char* why);
  int at = 0;
  std::string name;  // the option being read

  // Moves to the next option; false after the last one. Calls usage for -h and --help.
  bool next();
  // The value that follows the option.
  std::string value();
  // The value as a number of at least `low`; usage ("bad value for --x") otherwise.
  double number(double low);
  // For an option that none of the caller's names matched.
  [[noreturn]] void unknown();
};

}  // namespace options
