// Command-line option parser: single- or double-dash options that each take a text value.
//
// Syntax: "-name=value", "--name=value", "-name value" (the next argument, whatever it looks
// like). Parsing stops at the first argument that is not an option (no leading dash, a lone
// "-", an empty argument) and at "--", which is dropped. "h" and "help" ask for the usage text
// unless an option of that name is defined. The last value given for an option counts.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace flags {

struct Option {
  std::string name;
  std::string defaultValue;
  std::string usage;
};

// One value per defined option, in the order of the definitions.
struct Values {
  std::vector<std::string> values;
};

struct Help {};

// The message to show above the usage text, without a line break.
struct Error {
  std::string message;
};

using Result = std::variant<Values, Help, Error>;

// Parses the arguments that follow the program path. Pure: no I/O, never throws for any input.
Result parse(const std::vector<Option>& options, const std::vector<std::string_view>& args);

// The value of the option named `name` in `values`; the name must be one of `options`.
const std::string& value(const std::vector<Option>& options, const Values& values,
                         std::string_view name);

// The usage text: "Usage of PROGRAM:" and two lines per option, sorted by name, each line
// ending in a line break.
std::string usage(std::string_view program, const std::vector<Option>& options);

}  // namespace flags
