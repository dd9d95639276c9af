// The builtin functions by name: the parser looks names up here, the executor dispatches on
// the id and names the function in its messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace tmpl {

enum class Builtin : uint8_t {
  And,
  Or,
  Not,
  Len,
  Index,
  Slice,
  Call,
  Eq,
  Ne,
  Lt,
  Le,
  Gt,
  Ge,
  Print,
  Printf,
  Println,
  Html,
  Js,
  Urlquery
};

struct BuiltinName {
  Builtin id;
  std::string_view name;  // what a template calls it by
};
// The one table of builtin names, in the order of Builtin so that builtinName() indexes it.
constexpr BuiltinName builtins[] = {{Builtin::And, "and"},
                                    {Builtin::Or, "or"},
                                    {Builtin::Not, "not"},
                                    {Builtin::Len, "len"},
                                    {Builtin::Index, "index"},
                                    {Builtin::Slice, "slice"},
                                    {Builtin::Call, "call"},
                                    {Builtin::Eq, "eq"},
                                    {Builtin::Ne, "ne"},
                                    {Builtin::Lt, "lt"},
                                    {Builtin::Le, "le"},
                                    {Builtin::Gt, "gt"},
                                    {Builtin::Ge, "ge"},
                                    {Builtin::Print, "print"},
                                    {Builtin::Printf, "printf"},
                                    {Builtin::Println, "println"},
                                    {Builtin::Html, "html"},
                                    {Builtin::Js, "js"},
                                    {Builtin::Urlquery, "urlquery"}};
constexpr bool builtinsInEnumOrder() {
  for (size_t i = 0; i < std::size(builtins); ++i)
    if (static_cast<size_t>(builtins[i].id) != i) return false;
  return std::size(builtins) == static_cast<size_t>(Builtin::Urlquery) + 1;
}
static_assert(builtinsInEnumOrder(), "every Builtin has its name at its own index");
constexpr std::string_view builtinName(Builtin f) {
  return builtins[static_cast<size_t>(f)].name;
}

}  // namespace tmpl
