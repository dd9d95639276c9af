/*
 * Wraps lists, maps and records behind shared pointers to const, so copying such a Value shares
 * its contents; parse stores a copy of the source in a Tree, and execute hands that text to the
 * writer in a single call.
 */
#include "tmpl/tmpl.h"

#include <stdexcept>

namespace tmpl {

Value list(List items) { return Value{std::make_shared<const List>(std::move(items))}; }
Value map(Map items) { return Value{std::make_shared<const Map>(std::move(items))}; }
Value record(std::string typeName, std::vector<std::pair<std::string, Value>> fields) {
  return Value{std::make_shared<const Record>(Record{std::move(typeName), std::move(fields)})};
}

struct Tree {
  std::string text;
};

Template parse(std::string name, std::string_view text) {
  return Template{std::move(name), std::make_shared<const Tree>(Tree{std::string(text)})};
}

void execute(const Template& set, std::string_view, const Value&, const Writer& out) {
  out(set.tree->text);  // placeholder until the engine lands: the text unchanged
}

}  // namespace tmpl
