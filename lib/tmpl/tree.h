// The parsed form of a template file, shared by the parser, the executor and the printer.
// Everything lives in flat vectors indexed by number, so that neither building, walking nor
// destroying a deeply nested file recurses on the native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory_resource>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tmpl/tmpl.h"

namespace tmpl {

constexpr uint32_t none = UINT32_MAX;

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
constexpr int maxCallDepth = 100000;     // nested named-template calls
constexpr int maxExpressionDepth = 100;  // nested parenthesised pipelines
// One execution's budgets, so that a short file cannot hold a handler thread for ever or
// exhaust the process's memory: a branching recursion over a shrinking text runs 2^n steps,
// "print . ." doubles dot on every call, and each call keeps its variables and open
// structures until it returns.
constexpr int64_t maxSteps = 10000000;  // commands, template calls and range rounds executed
// The memory budget, maxMemory, is in tmpl.h: readers of template files use it too.
constexpr int maxFormatWidth = 1000000;  // printf width or precision; beyond: a marker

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

enum class ArgKind : uint8_t { Dot, Field, Var, Const, Paren, Func, Nil };

// One operand: dot, a field chain on dot, a variable, a constant, a parenthesised pipeline
// or a function name; the first three and a pipeline may carry a field chain.
struct Arg {
  ArgKind kind;
  Builtin func = Builtin::And;
  uint32_t pos = 0, len = 0;  // its source text
  uint32_t index = 0;         // variable slot, constant or pipeline number
  uint32_t fields = 0, fieldCount = 0;
};

struct Cmd {
  uint32_t pos = 0, len = 0;
  uint32_t args = 0, argCount = 0;
};

enum class Decl : uint8_t { None, Declare, Assign };

struct Pipe {
  uint32_t pos = 0, len = 0;
  uint32_t cmds = 0, cmdCount = 0;
  Decl decl = Decl::None;
  uint8_t varCount = 0;
  uint32_t vars[2] = {0, 0};  // slots
};

enum class StmtKind : uint8_t { Text, Action, If, With, Range, Template, Break, Continue };

struct Stmt {
  StmtKind kind = StmtKind::Text;
  uint32_t pos = 0, len = 0;  // Text: the text; others: the action, delimiters included
  uint32_t at = 0;            // where a failure is located
  uint32_t pipe = none;
  uint32_t body = none, elseBody = none;  // lists
  uint32_t target = none;                 // Template: the called template, if defined
  uint32_t next = none;                   // the statement after it in its list
  std::string_view callee;                // Template: the name called, kept in the arena
};

// A body: its statements are linked through Stmt::next.
struct StmtList {
  uint32_t first = none, last = none;
};

struct Named {
  std::string name;
  uint32_t body = none;  // a list
  uint32_t slots = 1;    // variable slots, "$" first
  // Whether "$ = ..." occurs; only then does "$" need a slot of its own instead of reading
  // the dot the template was called with.
  bool assignsDollar = false;
};

// The vectors and the source text live in the tree's own arena, which starts inside the tree:
// parsing a page costs about one allocation, and so does dropping it.
struct Tree {
  Tree() {}  // user-provided, so that make_shared does not zero the first block
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  alignas(std::max_align_t) std::byte firstBlock[12 << 10];
  std::pmr::monotonic_buffer_resource arena{firstBlock, sizeof firstBlock};

  std::string name;               // the file's name, shown in locations
  std::pmr::string text{&arena};  // the source; every pos/len points into it
  std::pmr::vector<Stmt> stmts{&arena};
  std::pmr::vector<StmtList> lists{&arena};
  std::pmr::vector<Pipe> pipes{&arena};
  std::pmr::vector<Cmd> cmds{&arena};
  std::pmr::vector<Arg> args{&arena};
  std::pmr::vector<std::string_view> fields{&arena};
  std::pmr::vector<Value> consts{&arena};
  std::pmr::vector<Named> templates{&arena};
};

// The 1-based line of byte `pos` of `text`, and its 0-based column when asked.
uint32_t lineOf(std::string_view text, uint32_t pos, uint32_t* column = nullptr);

// Printing shared by actions, print, printf and the escapers.
void appendPrinted(std::string& out, const Value& v);
// Thrown by the appenders below once `out` grows past their `limit`.
struct TooLarge {};

void appendSprint(std::string& out, const Value* const* args, size_t count,
                  size_t limit);  // print's joining
void appendPrintf(std::string& out, std::string_view format, const Value* const* args, size_t count,
                  size_t limit);
void appendQuoted(std::string& out, std::string_view text);  // "…" with escapes
std::string quoted(std::string_view text);
std::string typeName(const Value& v);
void appendHtml(std::string& out, std::string_view text, size_t limit);
void appendJs(std::string& out, std::string_view text, size_t limit);
void appendUrlquery(std::string& out, std::string_view text, size_t limit);
bool isTrue(const Value& v);  // not empty

}  // namespace tmpl
