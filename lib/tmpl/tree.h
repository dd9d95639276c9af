// The parsed form of a template file: built by the parser, walked by the executor.
// Everything lives in flat vectors indexed by number, so that neither building, walking nor
// destroying a deeply nested file recurses on the native stack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Bump storage: a first block given to it, then blocks of its own from the heap, all freed
// when it goes. Taking memory from the first block is a few instructions, inline.
struct Arena {
  Arena(std::byte* block, size_t size) : next(block), end(block + size) {}
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  void* take(size_t bytes, size_t align) {
    auto at = (reinterpret_cast<uintptr_t>(next) + align - 1) & ~uintptr_t(align - 1);
    if (at <= reinterpret_cast<uintptr_t>(end) &&
        bytes <= static_cast<size_t>(reinterpret_cast<uintptr_t>(end) - at)) {
      next = reinterpret_cast<std::byte*>(at + bytes);
      return reinterpret_cast<void*>(at);
    }
    if (!more) more.emplace();
    return more->allocate(bytes, align);
  }

  std::byte* next;
  std::byte* end;
  // once the first block is used up; made only then, since even an unused one costs its
  // destruction
  std::optional<std::pmr::monotonic_buffer_resource> more;
};

// A growable array in an arena: growing moves the items into a larger piece of the arena and
// leaves the old one there until the arena goes. Holds any movable type.
template <class T>
struct Seq {
  explicit Seq(Arena& a) : arena(&a) {}
  Seq(const Seq&) = delete;
  Seq& operator=(const Seq&) = delete;
  // Both must use the same arena.
  Seq& operator=(Seq&& o) noexcept {
    std::destroy_n(items, count);
    items = o.items, count = o.count, room = o.room;
    o.items = nullptr, o.count = o.room = 0;
    return *this;
  }
  ~Seq() { std::destroy_n(items, count); }

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  T* data() { return items; }
  const T* data() const { return items; }
  T* begin() { return items; }
  T* end() { return items + count; }
  const T* begin() const { return items; }
  const T* end() const { return items + count; }
  T& operator[](size_t i) { return items[i]; }
  const T& operator[](size_t i) const { return items[i]; }
  T& back() { return items[count - 1]; }
  const T& back() const { return items[count - 1]; }

  void reserve(size_t n) {
    if (n > room) grow(n);
  }
  // Gives an empty sequence room for n items at `block`, which its arena owns.
  void adopt(std::byte* block, size_t n) {
    items = reinterpret_cast<T*>(block);
    room = static_cast<uint32_t>(n);
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    if (count == room) grow(room ? 2 * size_t(room) : 8);
    T* at = new (items + count) T(std::forward<A>(a)...);
    ++count;
    return *at;
  }
  void push_back(const T& v) { emplace_back(v); }
  void push_back(T&& v) { emplace_back(std::move(v)); }
  void pop_back() { std::destroy_at(items + --count); }
  // Appends [first, last), which must not lie in this array.
  template <class It>
  void append(It first, It last) {
    size_t n = static_cast<size_t>(last - first);
    if (count + n > room) grow(std::max(count + n, 2 * size_t(room)));
    std::uninitialized_copy(first, last, items + count);
    count += static_cast<uint32_t>(n);
  }
  void resize(size_t n) {
    if (n < count) {
      std::destroy_n(items + n, count - n);
      count = static_cast<uint32_t>(n);
      return;
    }
    if (n > room) grow(std::max(n, 2 * size_t(room)));
    std::uninitialized_value_construct_n(items + count, n - count);
    count = static_cast<uint32_t>(n);
  }
  void clear() { resize(0); }

  // Out of line: the inlined appends then keep their registers.
  [[gnu::noinline]] void grow(size_t n) {
    T* fresh = static_cast<T*>(arena->take(n * sizeof(T), alignof(T)));
    std::uninitialized_move_n(items, count, fresh);
    std::destroy_n(items, count);
    items = fresh;
    room = static_cast<uint32_t>(n);
  }

  T* items = nullptr;
  uint32_t count = 0, room = 0;
  Arena* arena;
};

// Gives empty sequences their first room, `.second` items each, out of one piece of `arena`: one
// take instead of one a sequence.
template <class... T>
void reserveTogether(Arena& arena, std::pair<Seq<T>*, size_t>... seqs) {
  static_assert(((alignof(T) <= 8) && ...));
  constexpr auto rounded = [](size_t bytes) { return (bytes + 7) & ~size_t(7); };
  const size_t total = (rounded(seqs.second * sizeof(T)) + ... + 0);
  auto* at = static_cast<std::byte*>(arena.take(total, 8));
  ((seqs.first->adopt(at, seqs.second), at += rounded(seqs.second * sizeof(T))), ...);
}

// The vectors and the source text live in the tree's own arena, which starts inside the tree:
// parsing a page allocates the tree and seldom anything else.
struct Tree {
  Tree() {}  // user-provided, so that make_shared does not zero the first block
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  alignas(std::max_align_t) std::byte firstBlock[12 << 10];
  Arena arena{firstBlock, sizeof firstBlock};

  std::string name;  // the file's name, shown in locations
  // The source, kept in the arena and followed there by a NUL byte; every pos/len points into it.
  std::string_view text;
  Seq<Stmt> stmts{arena};
  Seq<StmtList> lists{arena};
  Seq<Pipe> pipes{arena};
  Seq<Cmd> cmds{arena};
  Seq<Arg> args{arena};
  Seq<std::string_view> fields{arena};
  Seq<Value> consts{arena};
  Seq<Named> templates{arena};
};

}  // namespace tmpl
