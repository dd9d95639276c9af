// The parsed form of a template file, shared by the parser, the executor and the printer.
// Everything lives in flat vectors indexed by number, so that neither building, walking nor
// destroying a deeply nested file recurses on the native stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/tmpl.h"

namespace tmpl {

constexpr uint32_t none = UINT32_MAX;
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
  std::string callee;                     // Template: the name as written
};

struct Named {
  std::string name;
  uint32_t body = none;  // a list
  uint32_t slots = 1;    // variable slots, "$" first
  // Whether "$ = ..." occurs; only then does "$" need a slot of its own instead of reading
  // the dot the template was called with.
  bool assignsDollar = false;
};

struct Tree {
  std::string name;  // the file's name, shown in locations
  std::string text;  // the source; every pos/len points into it
  std::vector<Stmt> stmts;
  std::vector<std::vector<uint32_t>> lists;
  std::vector<Pipe> pipes;
  std::vector<Cmd> cmds;
  std::vector<Arg> args;
  std::vector<std::string_view> fields;
  std::vector<Value> consts;
  std::vector<Named> templates;
};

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
