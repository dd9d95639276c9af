#include "flags/flags.h"

#include <gtest/gtest.h>

namespace {

const std::vector<flags::Option> options = {
    {"name", "anon", "Who"},
    {"path", "", "Where"},
    {"mode", "fast", "How"},
};

// The outcome of one parse, flattened so that a table row can state it: "help", "error: MSG",
// or the three values joined by "|".
std::string outcome(const std::vector<std::string_view>& args) {
  auto result = flags::parse(options, args);
  if (std::holds_alternative<flags::Help>(result)) return "help";
  if (auto* e = std::get_if<flags::Error>(&result)) return "error: " + e->message;
  auto& v = std::get<flags::Values>(result);
  return v.values[0] + "|" + v.values[1] + "|" + v.values[2];
}

TEST(Flags, ParseTable) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "anon||fast"},
      {{"-name=bob"}, "bob||fast"},
      {{"--name=bob"}, "bob||fast"},
      {{"-name", "bob"}, "bob||fast"},
      {{"--name", "-path"}, "-path||fast"},          // the next argument, even with a dash
      {{"-path=a=b"}, "anon|a=b|fast"},              // the name ends at the first "="
      {{"-mode="}, "anon||"},                        // an empty value replaces the default
      {{"-name=a", "-name=b"}, "b||fast"},           // the last value counts
      {{"-name=a", "stray", "-path=x"}, "a||fast"},  // stops at a non-option
      {{"-name=a", "-", "-path=x"}, "a||fast"},      // a lone dash stops
      {{"-name=a", "", "-path=x"}, "a||fast"},       // an empty argument stops
      {{"-name=a", "--", "-path=x"}, "a||fast"},     // "--" stops and is dropped
      {{"-name=a", "--", "-nope"}, "a||fast"},       // nothing after the end is looked at
      {{"-h"}, "help"},
      {{"--help"}, "help"},
      {{"-h=1"}, "help"},
      {{"--help=yes", "-nope"}, "help"},
      {{"-nope", "-h"}, "error: flag provided but not defined: -nope"},
      {{"--nope=1"}, "error: flag provided but not defined: -nope"},
      {{"-Name=x"}, "error: flag provided but not defined: -Name"},
      {{"---name=x"}, "error: bad flag syntax: ---name=x"},
      {{"-=x"}, "error: bad flag syntax: -=x"},
      {{"--=x"}, "error: bad flag syntax: --=x"},
      {{"---"}, "error: bad flag syntax: ---"},
      {{"-name"}, "error: flag needs an argument: -name"},
      {{"-name=a", "--path"}, "error: flag needs an argument: -path"},
  };
  for (auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += "[" + std::string(a) + "]";
    EXPECT_EQ(outcome(c.args), c.want) << "args " << shown;
  }
}

TEST(Flags, HelpNamesYieldToDefinedOptions) {
  const std::vector<flags::Option> withH = {{"h", "", "Height"}};
  auto result = flags::parse(withH, {"-h", "3"});
  ASSERT_TRUE(std::holds_alternative<flags::Values>(result));
  EXPECT_EQ(flags::value(withH, std::get<flags::Values>(result), "h"), "3");
}

TEST(Flags, UsageIsSortedByNameWithQuotedDefaults) {
  const std::vector<flags::Option> opts = {
      {"zeta", "z", "Last one"},
      {"Alpha", "", "Upper case sorts first"},
      {"a-b", "/x y", "Dash before letters"},
      {"ab", "", "No default shown"},
  };
  EXPECT_EQ(flags::usage("./prog", opts),
            "Usage of ./prog:\n"
            "  -Alpha string\n"
            "    \tUpper case sorts first\n"
            "  -a-b string\n"
            "    \tDash before letters (default \"/x y\")\n"
            "  -ab string\n"
            "    \tNo default shown\n"
            "  -zeta string\n"
            "    \tLast one (default \"z\")\n");
}

}  // namespace
