// The value constructors of tmpl.h, and emptiness and type names.
#include "tmpl/value.h"

#include <utility>

namespace tmpl {

// The items move into one shared, immutable list, so copying the stored pointer shares them
// instead of duplicating them. The pointer is never null, which isTrue and typeName rely on when
// they dereference it unchecked.
Value list(List items) {
  return Value{std::make_shared<const List>(std::move(items))};
}
Value map(Map items) {
  return Value{std::make_shared<const Map>(std::move(items))};
}
Value record(std::string typeName, std::vector<std::pair<std::string, Value>> fields) {
  return Value{std::make_shared<const Record>(Record{std::move(typeName), std::move(fields)})};
}
Value function(std::function<Value(const List& args)> fn) {
  return Value{std::make_shared<const Function>(Function{std::move(fn)})};
}

bool isTrue(const Value& v) {
  switch (v.v.index()) {
    case nilIndex:
      return false;
    case boolIndex:
      return std::get<bool>(v.v);
    case intIndex:
      return std::get<int64_t>(v.v) != 0;
    case floatIndex:
      // Negative zero compares equal to 0 and is empty; NaN compares unequal to everything, so it
      // counts as true.
      return std::get<double>(v.v) != 0;
    case textIndex:
      return !std::get<std::string>(v.v).empty();
    case listIndex:
      return !std::get<std::shared_ptr<const List>>(v.v)->empty();
    case mapIndex:
      return !std::get<std::shared_ptr<const Map>>(v.v)->empty();
    default:
      return true;  // records and functions
  }
}

std::string typeName(const Value& v) {
  // Names each element through typeName, recursing one level per nesting, and stops at the first
  // mismatch. Names are compared as text: for [[1], []] the elements give "[]int" and "[]any", so
  // the whole list is "[]any".
  auto common = [](auto begin, auto end, auto get) {
    std::string t;
    for (auto it = begin; it != end; ++it) {
      std::string e = typeName(get(*it));
      if (it == begin)
        t = e;
      else if (t != e)
        return std::string("any");
    }
    // An empty t means there were no elements, or only records whose own type name is empty.
    return t.empty() ? std::string("any") : t;
  };
  switch (v.v.index()) {
    case nilIndex:
      return "nil";
    case boolIndex:
      return "bool";
    case intIndex:
      return "int";
    case floatIndex:
      return "float";
    case textIndex:
      return "string";
    case listIndex: {
      const List& l = *std::get<std::shared_ptr<const List>>(v.v);
      return "[]" + common(l.begin(), l.end(), [](const Value& e) -> const Value& { return e; });
    }
    case mapIndex: {
      const Map& m = *std::get<std::shared_ptr<const Map>>(v.v);
      // Only the mapped values decide the element type; keys are skipped.
      return "map[string]" +
             common(m.begin(), m.end(), [](const auto& e) -> const Value& { return e.second; });
    }
    case recordIndex:
      return std::get<std::shared_ptr<const Record>>(v.v)->typeName;
    default:  // functionIndex
      return "func";
  }
}

}  // namespace tmpl
