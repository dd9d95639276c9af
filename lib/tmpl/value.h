// What the engine itself needs to know of values (tmpl.h declares them): the positions of the
// alternatives, emptiness and type names.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "tmpl/tmpl.h"

namespace tmpl {

// The position of each alternative of Value::v, for switches over its index().
constexpr size_t nilIndex = 0, boolIndex = 1, intIndex = 2, floatIndex = 3, textIndex = 4,
                 listIndex = 5, mapIndex = 6, recordIndex = 7, functionIndex = 8;
template <size_t I>
using Alternative = std::variant_alternative_t<I, decltype(Value::v)>;
static_assert(std::is_same_v<Alternative<nilIndex>, Nil> &&
              std::is_same_v<Alternative<boolIndex>, bool> &&
              std::is_same_v<Alternative<intIndex>, int64_t> &&
              std::is_same_v<Alternative<floatIndex>, double> &&
              std::is_same_v<Alternative<textIndex>, std::string> &&
              std::is_same_v<Alternative<listIndex>, std::shared_ptr<const List>> &&
              std::is_same_v<Alternative<mapIndex>, std::shared_ptr<const Map>> &&
              std::is_same_v<Alternative<recordIndex>, std::shared_ptr<const Record>> &&
              std::is_same_v<Alternative<functionIndex>, std::shared_ptr<const Function>> &&
              std::variant_size_v<decltype(Value::v)> == functionIndex + 1);

// Whether `v` is not empty: false, zero, nil and a text, list or map of length zero are empty;
// records and functions never are. What "if", "with", "and", "or" and "not" test. Pure.
bool isTrue(const Value& v);

// The type of `v` as the engine's messages name it: "nil", "bool", "int", "float", "string",
// "func", a record's own type name, "[]E" and "map[string]E" with E the type all elements
// share, or "any" when they differ or there are none. Pure.
std::string typeName(const Value& v);

}  // namespace tmpl
