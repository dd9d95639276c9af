#include "options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A value that reaches an int conversion unchecked is undefined behaviour (inf, nan) or a
// nonsense count (a negative or partly read number); each must be refused here.
TEST(Options, NumbersAreFiniteWholeTextsAboveTheLowerBound) {
  struct Case {
    const char* text;
    double low;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"64", 1, 64},         {"0.25", 0.001, 0.25}, {"1e3", 1, 1000}, {"1", 1, 1},
      {"0", 1, {}},          {"-5", 0, {}},         {"", 0, {}},      {"12x", 0, {}},
      {"inf", 1, {}},        {"nan", 0, {}},        {"1e999", 1, {}}, {" 7", 0, 7},
      {"0.0009", 0.001, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(options::parseNumber(c.text, c.low), c.want);
  }
}

[[noreturn]] void throwingUsage(const char* why) {
  throw std::string(why ? why : "help");
}

// The tools' loops: names in order, values taken from the next word, every misuse reported
// by name through the usage function.
TEST(Options, CursorReadsNamesAndValuesAndReportsMisuse) {
  auto run = [](std::vector<std::string> words) {
    std::vector<char*> argv;
    static std::string tool = "tool";
    argv.push_back(tool.data());
    for (std::string& w : words) argv.push_back(w.data());
    options::Cursor c{int(argv.size()), argv.data(), throwingUsage};
    std::string seen;
    try {
      while (c.next()) {
        if (c.name == "--peers")
          seen += "peers=" + std::to_string(int(c.number(1))) + ";";
        else if (c.name == "--path")
          seen += "path=" + c.value() + ";";
        else if (c.name == "--spin")
          seen += "spin;";
        else
          c.unknown();
      }
    } catch (const std::string& why) {
      seen += "usage: " + why;
    }
    return seen;
  };
  EXPECT_EQ(run({"--peers", "2000", "--spin", "--path", "/x"}), "peers=2000;spin;path=/x;");
  EXPECT_EQ(run({}), "");
  EXPECT_EQ(run({"--spin", "--peers"}), "spin;usage: missing value for --peers");
  EXPECT_EQ(run({"--peers", "0"}), "usage: bad value for --peers");
  EXPECT_EQ(run({"--peers", "inf"}), "usage: bad value for --peers");
  EXPECT_EQ(run({"--path", "/", "--bogus", "1"}), "path=/;usage: unknown option --bogus");
  EXPECT_EQ(run({"--path", "/", "--help"}), "path=/;usage: help");
}

}  // namespace
