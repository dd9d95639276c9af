/*
 * Walks argv with one shared index, which value() advances too, so the following next() lands past
 * the value.
 */
#include "options.h"

#include <cmath>
#include <cstdlib>

namespace options {

std::optional<double> parseNumber(std::string_view text, double low) {
  std::string s(text);
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double d = strtod(s.c_str(), &end);
  // strtod turns "1e999" into infinity, so the finite check also refuses overflow.
  if (*end || !std::isfinite(d) || !(d >= low)) return std::nullopt;
  return d;
}

bool Cursor::next() {
  if (++at >= argc) return false;
  name = argv[at];
  if (name == "--help" || name == "-h") usage(nullptr);
  return true;
}

std::string Cursor::value() {
  if (at + 1 >= argc) usage(("missing value for " + name).c_str());
  return argv[++at];
}

double Cursor::number(double low) {
  std::optional<double> d = parseNumber(value(), low);
  if (!d) {
    usage(("bad value for " + name).c_str());
    // Reached only if usage returns; going on would dereference an empty optional.
    abort();
  }
  return *d;
}

void Cursor::unknown() {
  usage(("unknown option " + name).c_str());
  abort();
}

}  // namespace options
