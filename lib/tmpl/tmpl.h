// The page-template language: text with "{{ }}" actions, parsed from one file and executed
// over a data value into a writer that receives the output piece by piece.
//
// Inside the layer, the lexer (lex.h) splits the text into text runs and the tokens of
// actions, the parser (parse.cpp) builds the tree (tree.h) from them, the executor (exec.cpp)
// runs it, and the printer (print.h) gives values their printed and escaped forms; value.h and
// builtins.h hold what these share about values and the builtin functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tmpl {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;  // "range" visits it in key order

// A record whose fields the engine reaches by exact name, such as a fruit.
struct Record {
  std::string typeName;  // shown in "can't evaluate field X in type T"
  std::vector<std::pair<std::string, Value>> fields;
};

struct Nil {};
struct Function;  // a value that "call" can invoke

struct Value {
  std::variant<Nil, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, std::shared_ptr<const Record>,
               std::shared_ptr<const Function>>
      v;
};

// Takes the arguments of "call" after the function itself; throws std::exception to fail
// the call (its message follows "error calling call: "). May run on any executing thread.
struct Function {
  std::function<Value(const List& args)> fn;
};

Value list(List items);
Value map(Map items);
Value record(std::string typeName, std::vector<std::pair<std::string, Value>> fields);
Value function(std::function<Value(const List& args)> fn);

struct Tree;  // parsed form, defined by the parser

// The budgets. A template is the operator's text, parsed and run anew for every request on a
// handler thread, so each limit is what keeps one short file from holding that thread or the
// process's memory: a branching recursion over a shrinking text runs 2^n steps, "print . ."
// doubles dot on every call, and each call keeps its variables and open structures until it
// returns. An execution or parse that reaches one fails with its message.

// Nested named-template calls. The language allows this many; the executor keeps its frames
// on the heap, so the depth costs memory (counted against maxMemory), not native stack.
constexpr int maxCallDepth = 100000;
// Nested parenthesised pipelines. The parser and the evaluator recurse on these, one native
// frame a level, so they are capped far below what a small thread stack holds; a page nests
// a few.
constexpr int maxExpressionDepth = 100;
// Commands, template calls and range rounds one execution runs: far beyond what a page needs,
// and low enough that a runaway loop fails soon instead of holding its thread (how soon is in
// docs/reliability.md).
constexpr int64_t maxSteps = 10000000;
// Bytes one execution may hold: the texts and lists built or copied so far, summed, plus the
// frames, variables and range states open now. Large against a page (a few KiB), small against
// the machine. Readers of template files take it as the largest file they read.
constexpr size_t maxMemory = 64 << 20;
// A printf width or precision; beyond it the number writes a marker and counts as absent, so
// that a slip such as "%999999999d" cannot ask for a gigabyte.
constexpr int maxFormatWidth = 1000000;

// A parsed template set: the main template of one file and the templates it defines.
// Immutable once parsed: any number of threads may execute one set at once.
struct Template {
  std::string name;
  std::shared_ptr<const Tree> tree;
};

// Parses `text` as the template `name`. Throws std::runtime_error with the text
// "template: NAME:LINE: REASON". Pure; any thread; bounded native stack.
Template parse(std::string name, std::string_view text);

// Receives the output in order, in pieces that may join several texts and values: the engine
// holds what it has written only up to a point where another party could see it (a data
// function's call, a turn point of the step budget, a failure, the end) or past a few KiB, and
// hands it over there. May throw to stop execution, and that exception leaves execute()
// unchanged.
using Writer = std::function<void(std::string_view)>;

// Executes the template `name` of the set with `data` as dot. Throws std::runtime_error with
// "template: LOCATION: executing \"NAME\" at <ACTION>: REASON", or the writer's own exception.
// Any thread; its native stack use does not grow with the depth of named-template calls,
// which stops at 100000 levels.
void execute(const Template& set, std::string_view name, const Value& data, const Writer& out);

}  // namespace tmpl
