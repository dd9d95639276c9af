/*
 * Turns an argument list into one value per defined option, and renders the matching usage text.
 * Results are kept by position: parse fills the values in the order of the option list, and value
 * looks a name up in that list to find its index. Both calls therefore need the same list in the
 * same order.
 */
#include "flags/flags.h"

#include <algorithm>
#include <stdexcept>

namespace flags {

namespace {

// The index of the option called `name`, or -1.
long find(const std::vector<Option>& options, std::string_view name) {
  for (size_t i = 0; i < options.size(); ++i)
    if (options[i].name == name) return static_cast<long>(i);
  return -1;
}

}  // namespace

Result parse(const std::vector<Option>& options, const std::vector<std::string_view>& args) {
  Values result;
  result.values.reserve(options.size());
  // Defaults go in first, so an option that is never given keeps its default and a given one
  // overwrites its slot.
  for (auto& o : options) result.values.push_back(o.defaultValue);

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The size check also makes the read of arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options and is dropped
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return Error{"bad flag syntax: " + std::string(arg)};

    std::string_view text;
    bool hasValue = false;
    // For "--path=a=b" the name so far is "path=a=b"; the cut at the first "=" leaves text "a=b"
    // and name "path".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      text = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }

    // Looked up before the help names are tested, so a defined "h" takes a value like the others.
    long index = find(options, name);
    if (index < 0) {
      if (name == "h" || name == "help") return Help{};
      return Error{"flag provided but not defined: -" + std::string(name)};
    }
    if (!hasValue) {
      if (i + 1 == args.size()) return Error{"flag needs an argument: -" + std::string(name)};
      // Advancing i here keeps the loop from parsing the value as an option.
      text = args[++i];
    }
    result.values[static_cast<size_t>(index)].assign(text);
  }
  return result;
}

// The reference points into `values` and lives no longer than it does.
const std::string& value(const std::vector<Option>& options, const Values& values,
                         std::string_view name) {
  long index = find(options, name);
  if (index < 0) throw std::logic_error("flags: no option " + std::string(name));
  return values.values.at(static_cast<size_t>(index));
}

std::string usage(std::string_view program, const std::vector<Option>& options) {
  // Pointers are sorted, not the options, whose order gives the values their index.
  std::vector<const Option*> sorted;
  for (auto& o : options) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + std::string(program) + ":\n";
  for (const Option* o : sorted) {
    out += "  -" + o->name + " string\n";
    out += "    \t" + o->usage;
    if (!o->defaultValue.empty()) out += " (default \"" + o->defaultValue + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace flags
