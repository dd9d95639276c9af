// The parsed form of a template file: built by the parser, walked by the executor.
// Everything lives in flat vectors indexed by number, so that neither building, walking nor
// destroying a deeply nested file recurses on the native stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "tmpl/builtins.h"
#include "tmpl/tmpl.h"

namespace tmpl {

constexpr uint32_t none = UINT32_MAX;  // no statement, list, pipeline or template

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
// parsing a page allocates the tree and seldom anything else.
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

}  // namespace tmpl
