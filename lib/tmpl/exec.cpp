// The executor. Statements run from an explicit stack of frames, so a named-template call
// pushes a frame on the heap instead of recursing: the native stack stays flat at any call
// depth, on any thread. Only expression evaluation recurses, and the parser caps its depth.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "sys/sys.h"
#include "tmpl/builtins.h"
#include "tmpl/lex.h"
#include "tmpl/print.h"
#include "tmpl/tree.h"
#include "tmpl/value.h"

namespace tmpl {
namespace {

// An evaluated operand: a pointer into data that outlives the statement, or a value of its
// own. `fromVar` marks pointers into variable slots, which an assignment may replace.
struct Ref {
  const Value* p = nullptr;
  // Most refs are pointers and leave `own` nil, whose destruction is skipped: a variant's
  // destructor dispatches on its alternative even when there is nothing to free.
  union {
    Value own;
  };
  bool fromVar = false;

  Ref() : own() {}
  explicit Ref(Value v) : own(std::move(v)) {}
  Ref(const Ref&) = delete;
  // Moving a pointer leaves `own` alone.
  Ref(Ref&& o) noexcept : p(o.p), fromVar(o.fromVar) {
    if (o.p)
      new (&own) Value();
    else
      new (&own) Value(std::move(o.own));
  }
  ~Ref() {
    if (own.v.index() != 0) own.~Value();
  }
  Ref& operator=(Ref&& o) noexcept {
    p = o.p;
    fromVar = o.fromVar;
    if (!p)
      own = std::move(o.own);
    else if (own.v.index() != 0)
      own = Value{};
    return *this;
  }

  const Value& get() const { return p ? *p : own; }
  static Ref of(Value v) { return Ref(std::move(v)); }
  // A part of this value, kept valid as long as the result lives.
  Ref part(const Value& inside) const {
    Ref r;
    if (p) {
      r.p = &inside;
      r.fromVar = fromVar;
    } else {
      r.own = inside;
    }
    return r;
  }
};

// What nil operands and a map's missing keys point at. At namespace scope, so that reading it
// passes no guard of a function's static.
const Value nil;

// A failure with its place; execute() turns it into the message.
struct ExecError {
  uint32_t at;        // located here
  uint32_t pos, len;  // the action text shown
  std::string reason;
};
// A builtin's own failure, reported as "error calling NAME: ...".
struct CallError {
  std::string reason;
};

enum class FrameKind : uint8_t { Call, Block, RangeBody };

struct Frame {
  Frame(FrameKind k, uint32_t l, uint32_t first) : kind(k), list(l), next(first) {}
  FrameKind kind;
  uint32_t list;
  uint32_t next;           // the statement to run next, or none at the end of the list
  uint32_t callFrame = 0;  // the Call frame of this template: its dot is "$"
  Ref dot;
  uint32_t templateId = 0;  // whose slots and name apply
  uint32_t slotBase = 0;
};

// What a RangeBody frame iterates; kept apart so that the frames of deep calls stay small.
struct Iteration {
  uint32_t stmt = none;
  Value over;  // shares the list or map, so element pointers stay valid
  size_t index = 0;
  Map::const_iterator it;
};

// The frames, innermost last, in chunks that stay where they are: a frame's dot may be pointed
// at by the frames above it. A chunk once taken is kept until the execution ends, so that calls
// that return and come again reuse it.
struct FrameStack {
  static constexpr size_t chunk = 16;
  explicit FrameStack(Arena& a) : chunks(a), memory(&a) {}
  FrameStack(const FrameStack&) = delete;
  ~FrameStack() { clear(); }
  Seq<Frame*> chunks;
  Arena* memory;
  size_t count = 0;
  Frame* top = nullptr;

  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  Frame& operator[](size_t i) { return chunks[i / chunk][i % chunk]; }
  Frame& back() { return *top; }
  void push_back(Frame&& f) {
    if (count == chunks.size() * chunk)
      chunks.push_back(static_cast<Frame*>(memory->take(chunk * sizeof(Frame), alignof(Frame))));
    top = new (&(*this)[count]) Frame(std::move(f));
    ++count;
  }
  void pop_back() {
    top->~Frame();
    --count;
    top = count ? &(*this)[count - 1] : nullptr;
  }
  void clear() {
    while (count) pop_back();
  }
};

// What the memory budget charges for each open frame and range: the sizes these records had when
// the budget was set, kept so that a template fails at the same point whatever their layout.
constexpr size_t frameCost = 80, iterationCost = 64;
// Steps between turn points (a power of two): some tens of microseconds of a long template.
constexpr int64_t turnSteps = 4096;

struct Exec {
  // The variable slots and working stacks take their memory from `scratch`, which lives as
  // long as the execution.
  Exec(const Tree& tree, const Writer& w, Arena& scratch)
      : t(tree),
        out(w),
        frames(scratch),
        slots(scratch),
        ranges(scratch),
        argStack(scratch),
        printArgs(scratch) {
    reserveTogether(scratch, std::pair{&frames.chunks, size_t(4)}, std::pair{&slots, size_t(16)},
                    std::pair{&ranges, size_t(4)}, std::pair{&argStack, size_t(16)},
                    std::pair{&printArgs, size_t(16)});
    if (!threadOutput.busy) {
      threadOutput.busy = ownsThreadOutput = true;
      pending = std::move(threadOutput.text);
    }
    pending.reserve(flushAt);
  }
  ~Exec() {
    if (!ownsThreadOutput) return;
    pending.clear();
    if (pending.capacity() > 16 * flushAt) pending = std::string();  // a long value's room
    threadOutput.text = std::move(pending);
    threadOutput.busy = false;
  }
  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;
  // The output buffer of the executions on this thread, handed from one to the next so that an
  // execution allocates none for it; one nested in another (a data function that executes a
  // template) takes one of its own.
  struct ThreadOutput {
    std::string text;
    bool busy = false;
  };
  static thread_local ThreadOutput threadOutput;
  bool ownsThreadOutput = false;
  // Past this many bytes held, the output goes to the writer at once.
  static constexpr size_t flushAt = 4096;
  const Tree& t;
  const Writer& out;
  FrameStack frames;
  Seq<Value> slots;
  Seq<Iteration> ranges;  // one per RangeBody frame, innermost last
  // The output not yet handed to the writer: text runs and printed values, joined in order and
  // handed over whole before anything that another party could see happen (a data function's
  // call, a turn point, a failure) and at the end, so that the writer is called a few times a
  // page instead of once a piece. The printing builtins build their text at its end.
  std::string pending;
  // Reused across commands, so that a builtin call allocates nothing for its operands: the
  // evaluated arguments of the calls in progress, innermost last, and the values that the
  // printing builtins read.
  Seq<Ref> argStack;
  Seq<const Value*> printArgs;
  // The buffer of the last text an action wrote after a builtin built it, handed to the next
  // builtin that builds one.
  std::string spare;
  int depth = 0;
  int64_t steps = 0;
  int64_t nextStepCheck = turnSteps;
  size_t built = 0;  // bytes of values built or copied, summed

  [[noreturn]] void fail(uint32_t pos, uint32_t len, std::string reason) {
    throw ExecError{pos, pos, len, std::move(reason)};
  }
  [[noreturn]] void failArg(const Arg& a, std::string reason) {
    fail(a.pos, a.len, std::move(reason));
  }

  Value& slot(uint32_t i) { return slots[frames.back().slotBase + i]; }

  // Budgets: every command, call and range round is a step; every text or list that the
  // executor builds or copies is charged by its size, on top of what the open frames,
  // variables and ranges hold. Either running out fails where it happened.
  // Every few thousand steps the thread passes a turn point, where it holds no lock.
  void tick(uint32_t at, uint32_t pos, uint32_t len) {
    if (++steps >= nextStepCheck) [[unlikely]]
      stepCheck(at, pos, len);
  }
  // The turn point or the end of the step budget, whichever comes first, is the next step
  // that looks further than one comparison.
  [[gnu::noinline]] void stepCheck(uint32_t at, uint32_t pos, uint32_t len) {
    if ((steps & (turnSteps - 1)) == 0) {
      flush();
      sys::turnPoint();
    }
    if (steps > maxSteps)
      throw ExecError{at, pos, len,
                      "exceeded maximum template steps (" + std::to_string(maxSteps) + ")"};
    nextStepCheck = std::min((steps | (turnSteps - 1)) + 1, maxSteps + 1);
  }
  size_t used() const {
    return built + frames.size() * frameCost + slots.size() * sizeof(Value) +
           ranges.size() * iterationCost;
  }
  void charge(size_t bytes, uint32_t pos, uint32_t len) {
    built += bytes;
    if (used() > maxMemory) failMemory(pos, pos, len);
  }
  [[noreturn, gnu::cold]] void failMemory(uint32_t at, uint32_t pos, uint32_t len) {
    throw ExecError{at, pos, len,
                    "exceeded maximum template memory (" + std::to_string(maxMemory) + " bytes)"};
  }
  size_t left() const { return maxMemory > used() ? maxMemory - used() : 0; }
  // What copying `v` costs: texts are copied whole; lists, maps and records are shared.
  static size_t weight(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v.v)) return s->size();
    return 0;
  }
  // Stores a copy of `v` in a variable slot. The copy comes first: `v` may live inside the
  // slot's old value, as in "$l = index $l 0", and go with it.
  // A slot that holds a value of the same kind is assigned in place, as a range's variables are
  // from the second element on: an integer or a shared pointer's assignment takes its copy
  // before it lets go of the old value.
  void store(Value& into, const Value& v, uint32_t pos, uint32_t len) {
    charge(weight(v), pos, len);
    if (into.v.index() == v.v.index()) {
      switch (v.v.index()) {
        case intIndex:
          std::get<intIndex>(into.v) = std::get<intIndex>(v.v);
          return;
        case listIndex:
          std::get<listIndex>(into.v) = std::get<listIndex>(v.v);
          return;
        case mapIndex:
          std::get<mapIndex>(into.v) = std::get<mapIndex>(v.v);
          return;
        case recordIndex:
          std::get<recordIndex>(into.v) = std::get<recordIndex>(v.v);
          return;
        default:
          break;
      }
    }
    Value copy = v;
    into = std::move(copy);
  }

  // ---- fields
  Ref field(Ref base, std::string_view name, const Arg& at) {
    return base.part(fieldOf(base.get(), name, at));
  }
  // Follows the field chain of `a` from `base`, in place.
  void follow(Ref& base, const Arg& a) {
    if (base.p) {
      // a chain through data that outlives the statement stays a pointer all the way
      for (uint32_t i = 0; i < a.fieldCount; ++i)
        base.p = &fieldOf(*base.p, t.fields[a.fields + i], a);
      return;
    }
    for (uint32_t i = 0; i < a.fieldCount; ++i)
      base = field(std::move(base), t.fields[a.fields + i], a);
  }
  // Field names differ mostly in length or first byte.
  static bool sameName(const std::string& k, std::string_view name) {
    return k.size() == name.size() &&
           (name.empty() || (k[0] == name[0] && sameBytes(k.data(), name.data(), name.size())));
  }
  // Field names are short: up to 16 bytes, two loads from each side that overlap in the middle
  // compare all n bytes, cheaper than a loop or a call.
  template <class W>
  static bool sameEnds(const char* a, const char* b, size_t n) {
    W a0, a1, b0, b1;
    std::memcpy(&a0, a, sizeof(W));
    std::memcpy(&b0, b, sizeof(W));
    std::memcpy(&a1, a + n - sizeof(W), sizeof(W));
    std::memcpy(&b1, b + n - sizeof(W), sizeof(W));
    return a0 == b0 && a1 == b1;
  }
  static bool sameBytes(const char* a, const char* b, size_t n) {
    if (n > 16) return std::memcmp(a, b, n) == 0;
    if (n >= 8) return sameEnds<uint64_t>(a, b, n);
    if (n >= 4) return sameEnds<uint32_t>(a, b, n);
    if (n >= 2) return sameEnds<uint16_t>(a, b, n);
    return n == 0 || a[0] == b[0];
  }
  // The field `name` of `v`; a key that a map lacks gives nil.
  // A record's field, the common case, inline in the caller; maps and failures out of line.
  [[gnu::always_inline]] const Value& fieldOf(const Value& v, std::string_view name,
                                              const Arg& at) {
    if (auto* r = std::get_if<std::shared_ptr<const Record>>(&v.v))
      for (const auto& [k, fv] : (*r)->fields)
        if (sameName(k, name)) return fv;
    return otherFieldOf(v, name, at);
  }
  [[gnu::noinline]] const Value& otherFieldOf(const Value& v, std::string_view name,
                                              const Arg& at) {
    if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v.v)) {
      auto it = (*m)->find(std::string(name));
      return it != (*m)->end() ? it->second : nil;
    }
    failArg(at, "can't evaluate field " + std::string(name) + " in type " + typeName(v));
  }

  // ---- operands, commands, pipelines
  Ref arg(const Arg& a, const Ref& dot) {
    switch (a.kind) {
      // dot always belongs to a frame, which outlives the statement: point at it
      case ArgKind::Dot:
        return borrow(dot);
      case ArgKind::Field: {
        Ref r = borrow(dot);
        follow(r, a);
        return r;
      }
      case ArgKind::Var: {
        Ref r;
        const Frame& f = frames.back();
        if (a.index == 0 && !t.templates[f.templateId].assignsDollar) {
          r.p = &frames[f.callFrame].dot.get();  // lives as long as the call
        } else {
          r.p = &slots[f.slotBase + a.index];
          r.fromVar = true;
        }
        follow(r, a);
        return r;
      }
      case ArgKind::Const: {
        Ref r;
        r.p = &t.consts[a.index];
        return r;
      }
      case ArgKind::Paren: {
        Ref r = pipe(t.pipes[a.index], dot);
        follow(r, a);
        return r;
      }
      case ArgKind::Func: {
        Cmd c{a.pos, a.len, 0, 0};
        return call(a.func, c, nullptr, 0, dot, nullptr);
      }
      case ArgKind::Nil:
        return Ref{};
    }
    return Ref{};
  }

  // Whether an operand names data that is already there (dot, a variable, a constant or nil,
  // with any field chain): place() then gives it without building a Ref.
  static bool isPlace(const Arg& a) {
    return a.kind == ArgKind::Dot || a.kind == ArgKind::Field || a.kind == ArgKind::Var ||
           a.kind == ArgKind::Const || a.kind == ArgKind::Nil;
  }
  // What arg() points at for such an operand, failing as it would.
  const Value* place(const Arg& a, const Ref& dot) {
    const Value* v;
    switch (a.kind) {
      case ArgKind::Var: {
        const Frame& f = frames.back();
        v = a.index == 0 && !t.templates[f.templateId].assignsDollar
                ? &frames[f.callFrame].dot.get()
                : &slots[f.slotBase + a.index];
        break;
      }
      case ArgKind::Const:
        v = &t.consts[a.index];
        break;
      case ArgKind::Nil:
        v = &nil;
        break;
      default:  // dot and fields on it
        v = &dot.get();
        break;
    }
    for (uint32_t i = 0; i < a.fieldCount; ++i) v = &fieldOf(*v, t.fields[a.fields + i], a);
    return v;
  }

  Ref command(const Cmd& c, const Ref& dot, Ref* final) {
    tick(c.pos, c.pos, c.len);
    const Arg& first = t.args[c.args];
    if (first.kind == ArgKind::Func)
      return call(first.func, c, &t.args[c.args + 1], c.argCount - 1, dot, final);
    if (c.argCount > 1 || final)
      failArg(first, "can't give argument to non-function " +
                         std::string(std::string_view(t.text).substr(first.pos, first.len)));
    return arg(first, dot);
  }

  Ref pipe(const Pipe& p, const Ref& dot) {
    Ref v = command(t.cmds[p.cmds], dot, nullptr);
    for (uint32_t i = 1; i < p.cmdCount; ++i) v = command(t.cmds[p.cmds + i], dot, &v);
    if (p.decl != Decl::None && p.varCount == 1) {
      // the value now lives in the variable; `v` may have pointed into what it replaced
      Value& into = slot(p.vars[0]);
      store(into, v.get(), p.pos, p.len);
      v = Ref{};
      v.p = &into;
      v.fromVar = true;
    }
    return v;
  }

  // ---- builtins
  // One call's arguments on argStack, above whatever the calls around it hold there; nested
  // calls among the arguments use the stack above it and leave it as it was. Popped when the
  // frame goes, thrown through or not.
  struct ArgFrame {
    Seq<Ref>& stack;
    size_t base;
    ~ArgFrame() { stack.resize(base); }
    std::span<Ref> args() { return {stack.data() + base, stack.size() - base}; }
  };

  // Pushes the values of `args`, then `final` when there is one, onto argStack.
  void pushArgs(const Arg* args, uint32_t n, const Ref& dot, Ref* final) {
    for (uint32_t i = 0; i < n; ++i) {
      Ref r = arg(args[i], dot);
      argStack.push_back(std::move(r));
    }
    if (final) argStack.push_back(std::move(*final));
  }

  void wantArgs(Builtin f, const Cmd& c, size_t got, size_t want, bool atLeast) {
    if (atLeast ? got >= want : got == want) return;
    fail(c.pos, c.len,
         "wrong number of args for " + std::string(builtinName(f)) + ": want " +
             (atLeast ? "at least " : "") + std::to_string(want) + " got " + std::to_string(got));
  }

  Ref call(Builtin f, const Cmd& c, const Arg* args, uint32_t n, const Ref& dot, Ref* final) {
    size_t total = n + (final ? 1 : 0);
    try {
      if (f == Builtin::And || f == Builtin::Or) {
        wantArgs(f, c, total, 1, true);
        Ref v;
        for (uint32_t i = 0; i < n; ++i) {
          v = arg(args[i], dot);
          if (isTrue(v.get()) == (f == Builtin::Or)) return v;
        }
        if (final) return std::move(*final);
        return v;
      }
      if (!final && n - 1u < 2u && isPlace(args[0]) && isPlace(args[n - 1])) {
        Ref r;
        if (placedCall(f, c, args, n, dot, r)) return r;
      }
      ArgFrame frame{argStack, argStack.size()};
      pushArgs(args, n, dot, final);
      Ref r = builtin(f, c, frame.args());
      if (!r.p) charge(weight(r.own), c.pos, c.len);
      return r;
    } catch (const TooLarge&) {
      failMemory(c.pos, c.pos, c.len);
    } catch (const CallError& e) {
      fail(c.pos, c.len, "error calling " + std::string(builtinName(f)) + ": " + e.reason);
    }
  }

  // Whether operand `a`, which isPlace(), points into a variable slot, as arg() marks it.
  bool inSlot(const Arg& a) {
    return a.kind == ArgKind::Var &&
           (a.index != 0 || t.templates[frames.back().templateId].assignsDollar);
  }
  // index, len and the comparisons over one or two operands that name data already there,
  // read in place without the argument stack: what builtin() gives for them, charged alike, and
  // its failure where a comparison fails. False, with nothing done that shows, for any other
  // case: reading the operands again is pure, so call() then takes the general way.
  bool placedCall(Builtin f, const Cmd& c, const Arg* args, uint32_t n, const Ref& dot, Ref& r) {
    switch (f) {
      case Builtin::Index: {
        if (n != 2) return false;
        const Value* v = place(args[0], dot);
        const Value* k = place(args[1], dot);
        auto* l = std::get_if<std::shared_ptr<const List>>(&v->v);
        auto* x = std::get_if<int64_t>(&k->v);
        if (!l || !x || *x < 0 || *x >= int64_t((*l)->size())) return false;
        r.p = &(**l)[size_t(*x)];
        r.fromVar = inSlot(args[0]);
        return true;
      }
      case Builtin::Len: {
        if (n != 1) return false;
        const Value* v = place(args[0], dot);
        int64_t size;
        if (auto* s = std::get_if<std::string>(&v->v))
          size = int64_t(s->size());
        else if (auto* l = std::get_if<std::shared_ptr<const List>>(&v->v))
          size = int64_t((*l)->size());
        else if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v->v))
          size = int64_t((*m)->size());
        else
          return false;
        r = Ref::of(Value{size});
        charge(0, c.pos, c.len);
        return true;
      }
      case Builtin::Eq:
      case Builtin::Ne:
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: {
        if (n != 2) return false;
        const Value* x = place(args[0], dot);
        const Value* y = place(args[1], dot);
        const int cmp = compare(*x, *y, f == Builtin::Eq || f == Builtin::Ne);
        const bool b = f == Builtin::Eq   ? cmp == 0
                       : f == Builtin::Ne ? cmp != 0
                       : f == Builtin::Lt ? cmp < 0
                       : f == Builtin::Le ? cmp <= 0
                       : f == Builtin::Gt ? cmp > 0
                                          : cmp >= 0;
        r = Ref::of(Value{b});
        charge(0, c.pos, c.len);
        return true;
      }
      default:
        return false;
    }
  }

  static int64_t position(const Value& v, std::string_view what) {
    if (auto* i = std::get_if<int64_t>(&v.v)) return *i;
    throw CallError{"can't " + std::string(what) + " with position of type " + typeName(v)};
  }

  // Out of line: nested calls recurse through call(), which must keep a small frame.
  [[gnu::noinline]] Ref builtin(Builtin f, const Cmd& c, std::span<Ref> a) {
    auto val = [&](size_t i) -> const Value& { return a[i].get(); };
    switch (f) {
      case Builtin::Not:
        wantArgs(f, c, a.size(), 1, false);
        return Ref::of(Value{!isTrue(val(0))});
      case Builtin::Len: {
        wantArgs(f, c, a.size(), 1, false);
        const Value& v = val(0);
        if (auto* s = std::get_if<std::string>(&v.v)) return Ref::of(Value{int64_t(s->size())});
        if (auto* l = std::get_if<std::shared_ptr<const List>>(&v.v))
          return Ref::of(Value{int64_t((*l)->size())});
        if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v.v))
          return Ref::of(Value{int64_t((*m)->size())});
        throw CallError{"len of type " + typeName(v)};
      }
      case Builtin::Index: {
        wantArgs(f, c, a.size(), 1, true);
        Ref item = std::move(a[0]);
        for (size_t i = 1; i < a.size(); ++i) {
          const Value& v = item.get();
          const Value& k = val(i);
          if (auto* l = std::get_if<std::shared_ptr<const List>>(&v.v)) {
            int64_t x = position(k, "index list");
            int64_t size = int64_t((*l)->size());
            if (x < 0 || x > size) throw CallError{"index out of range: " + std::to_string(x)};
            if (x == size)
              throw CallError{"index out of range: " + std::to_string(x) + " with length " +
                              std::to_string(size)};
            item = item.part((**l)[size_t(x)]);
          } else if (auto* s = std::get_if<std::string>(&v.v)) {
            int64_t x = position(k, "index text");
            int64_t size = int64_t(s->size());
            if (x < 0 || x > size) throw CallError{"index out of range: " + std::to_string(x)};
            if (x == size)
              throw CallError{"index out of range: " + std::to_string(x) + " with length " +
                              std::to_string(size)};
            item = Ref::of(Value{int64_t(static_cast<unsigned char>((*s)[size_t(x)]))});
          } else if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v.v)) {
            auto* key = std::get_if<std::string>(&k.v);
            if (!key) throw CallError{"can't use value of type " + typeName(k) + " as a map key"};
            auto it = (*m)->find(*key);
            item = it == (*m)->end() ? Ref{} : item.part(it->second);
          } else if (std::holds_alternative<Nil>(v.v)) {
            throw CallError{"index of nil"};
          } else {
            throw CallError{"can't index item of type " + typeName(v)};
          }
        }
        return item;
      }
      case Builtin::Slice: {
        wantArgs(f, c, a.size(), 1, true);
        const Value& v = val(0);
        size_t size;
        auto* s = std::get_if<std::string>(&v.v);
        auto* l = std::get_if<std::shared_ptr<const List>>(&v.v);
        if (s)
          size = s->size();
        else if (l)
          size = (*l)->size();
        else
          throw CallError{"can't slice item of type " + typeName(v)};
        if (a.size() > 4)
          throw CallError{"too many slice indexes: " + std::to_string(a.size() - 1)};
        if (s && a.size() == 4) throw CallError{"can't 3-index slice a text"};
        int64_t ix[3] = {0, int64_t(size), int64_t(size)};
        for (size_t i = 1; i < a.size(); ++i) {
          ix[i - 1] = position(val(i), "slice");
          if (ix[i - 1] < 0 || ix[i - 1] > int64_t(size))
            throw CallError{"index out of range: " + std::to_string(ix[i - 1])};
        }
        for (size_t i = 1; i + 1 < a.size(); ++i)
          if (ix[i - 1] > ix[i])
            throw CallError{"invalid slice index: " + std::to_string(ix[i - 1]) + " > " +
                            std::to_string(ix[i])};
        if (s) return Ref::of(Value{s->substr(size_t(ix[0]), size_t(ix[1] - ix[0]))});
        size_t bytes = size_t(ix[1] - ix[0]) * sizeof(Value);
        for (auto it = (*l)->begin() + ix[0]; it != (*l)->begin() + ix[1]; ++it)
          bytes += weight(*it);
        charge(bytes, c.pos, c.len);
        return Ref::of(list(List((*l)->begin() + ix[0], (*l)->begin() + ix[1])));
      }
      case Builtin::Call: {
        wantArgs(f, c, a.size(), 1, true);
        const Value& v = val(0);
        auto* fn = std::get_if<std::shared_ptr<const Function>>(&v.v);
        if (!fn) throw CallError{"can't call value of type " + typeName(v)};
        List rest;
        for (size_t i = 1; i < a.size(); ++i) {
          charge(weight(val(i)), c.pos, c.len);
          rest.push_back(val(i));
        }
        flush();  // the function may see what the page wrote so far, or take long
        try {
          return Ref::of((*fn)->fn(rest));
        } catch (const std::exception& e) {
          throw CallError{e.what()};
        }
      }
      case Builtin::Eq: {
        wantArgs(f, c, a.size(), 2, true);
        for (size_t i = 1; i < a.size(); ++i)
          if (compare(val(0), val(i), true) == 0) return Ref::of(Value{true});
        return Ref::of(Value{false});
      }
      case Builtin::Ne:
        wantArgs(f, c, a.size(), 2, false);
        return Ref::of(Value{compare(val(0), val(1), true) != 0});
      case Builtin::Lt:
      case Builtin::Le:
      case Builtin::Gt:
      case Builtin::Ge: {
        wantArgs(f, c, a.size(), 2, false);
        int r = compare(val(0), val(1), false);
        bool b = f == Builtin::Lt   ? r < 0
                 : f == Builtin::Le ? r <= 0
                 : f == Builtin::Gt ? r > 0
                                    : r >= 0;
        return Ref::of(Value{b});
      }
      case Builtin::Print:
      case Builtin::Println:
      case Builtin::Printf:
      case Builtin::Html:
      case Builtin::Js:
      case Builtin::Urlquery: {
        // print of a single text is that text, not a copy
        if (f == Builtin::Print && a.size() == 1 && std::holds_alternative<std::string>(val(0).v))
          return std::move(a[0]);
        std::string s = takeSpare();
        printInto(s, f, c, a);
        return Ref::of(Value{std::move(s)});
      }
      case Builtin::And:
      case Builtin::Or:
        break;  // handled lazily in call()
    }
    return Ref{};
  }

  // Appends what the printing builtin `f` gives for `a` to `into`, which may already hold
  // other bytes: the budget applies to the appended part alone. Throws CallError, TooLarge.
  void printInto(std::string& into, Builtin f, const Cmd& c, std::span<Ref> a) {
    Seq<const Value*>& vs = printArgs;
    vs.clear();
    for (auto& r : a) vs.push_back(&r.get());
    printInto(into, f, c, std::span<const Value* const>(vs));
  }
  void printInto(std::string& into, Builtin f, const Cmd& c, std::span<const Value* const> vs) {
    const size_t mark = into.size();
    const size_t limit = mark + left();
    if (f == Builtin::Printf) {
      wantArgs(f, c, vs.size(), 1, true);
      auto* format = std::get_if<std::string>(&vs[0]->v);
      if (!format) throw CallError{"format of type " + typeName(*vs[0]) + ", want a text"};
      appendPrintf(into, *format, vs.data() + 1, vs.size() - 1, limit);
      return;
    }
    if (f == Builtin::Println) {
      for (size_t i = 0; i < vs.size(); ++i) {
        if (i) into.push_back(' ');
        appendPrinted(into, *vs[i]);
        if (into.size() > limit) throw TooLarge{};
      }
      into.push_back('\n');
      return;
    }
    if (f == Builtin::Print) {
      appendSprint(into, vs.data(), vs.size(), limit);
      return;
    }
    // a single text is escaped as it is, anything else as print would write it
    std::string printed;
    std::string_view text;
    if (vs.size() == 1 && std::holds_alternative<std::string>(vs[0]->v)) {
      text = std::get<std::string>(vs[0]->v);
    } else {
      printed = takeSpare();
      appendSprint(printed, vs.data(), vs.size(), left());
      text = printed;
    }
    if (f == Builtin::Html)
      appendHtml(into, text, limit);
    else if (f == Builtin::Js)
      appendJs(into, text, limit);
    else
      appendUrlquery(into, text, limit);
    if (printed.capacity() > spare.capacity()) spare = std::move(printed);
  }

  // An integer against a float, exactly: 9007199254740993 is above 9007199254740992.0.
  static int compareMixed(int64_t a, double b) {
    if (std::isnan(b)) return 1;  // equals nothing
    if (b >= 9223372036854775808.0) return -1;
    if (b < -9223372036854775808.0) return 1;
    double whole = std::trunc(b);
    int64_t w = static_cast<int64_t>(whole);
    if (a != w) return a < w ? -1 : 1;
    return b > whole ? -1 : b < whole ? 1 : 0;
  }

  // -1, 0 or 1. `equality` admits booleans, nil and records; order wants numbers or texts, and
  // an integer and a float compare by value.
  static int compare(const Value& x, const Value& y, bool equality) {
    auto kind = [](const Value& v) { return v.v.index(); };
    if (equality) {
      bool xn = std::holds_alternative<Nil>(x.v), yn = std::holds_alternative<Nil>(y.v);
      if (xn || yn) return xn && yn ? 0 : 1;
    }
    for (const Value* v : {&x, &y}) {
      bool ok = std::holds_alternative<int64_t>(v->v) || std::holds_alternative<double>(v->v) ||
                std::holds_alternative<std::string>(v->v) ||
                (equality && (std::holds_alternative<bool>(v->v) ||
                              std::holds_alternative<std::shared_ptr<const Record>>(v->v)));
      if (!ok)
        throw CallError{
            std::string(equality ? "non-comparable type " : "invalid type for comparison: ") +
            typeName(*v)};
    }
    if (kind(x) != kind(y)) {
      auto* xi = std::get_if<int64_t>(&x.v);
      auto* yi = std::get_if<int64_t>(&y.v);
      auto* xd = std::get_if<double>(&x.v);
      auto* yd = std::get_if<double>(&y.v);
      if (xi && yd) return compareMixed(*xi, *yd);
      if (xd && yi) return -compareMixed(*yi, *xd);
      throw CallError{"incompatible types for comparison: " + typeName(x) + " and " + typeName(y)};
    }
    if (auto* a = std::get_if<int64_t>(&x.v)) {
      int64_t b = std::get<int64_t>(y.v);
      return *a < b ? -1 : *a > b;
    }
    if (auto* a = std::get_if<double>(&x.v)) {
      double b = std::get<double>(y.v);
      return *a < b ? -1 : *a > b ? 1 : *a == b ? 0 : 1;  // NaN equals nothing
    }
    if (auto* a = std::get_if<std::string>(&x.v)) {
      int r = a->compare(std::get<std::string>(y.v));
      return r < 0 ? -1 : r > 0;
    }
    if (auto* a = std::get_if<bool>(&x.v)) return *a != std::get<bool>(y.v);
    const Record& a = *std::get<std::shared_ptr<const Record>>(x.v);
    const Record& b = *std::get<std::shared_ptr<const Record>>(y.v);
    if (a.typeName != b.typeName || a.fields.size() != b.fields.size())
      throw CallError{"incompatible types for comparison: " + a.typeName + " and " + b.typeName};
    for (size_t i = 0; i < a.fields.size(); ++i)
      if (a.fields[i].first != b.fields[i].first ||
          compare(a.fields[i].second, b.fields[i].second, true) != 0)
        return 1;
    return 0;
  }

  std::string takeSpare() {
    std::string s = std::move(spare);
    s.clear();
    return s;
  }
  // Keeps the buffer of a text that was built for an action and has been written.
  void recycle(Ref& r) {
    if (r.p) return;
    if (auto* s = std::get_if<std::string>(&r.own.v); s && s->capacity() > spare.capacity())
      spare = std::move(*s);
  }

  // ---- output: held in `pending`, handed to the writer at the points above
  void emit(std::string_view s) {
    if (s.size() >= flushAt) {  // a long piece goes as it is, after what was held
      flush();
      out(s);
      return;
    }
    pending.append(s);
    if (pending.size() >= flushAt) flush();
  }
  // Hands what is held to the writer. It is gone from `pending` even when the writer throws, so
  // that nothing reaches the writer twice.
  void flush() {
    if (pending.empty()) return;
    struct Clear {
      std::string& s;
      ~Clear() { s.clear(); }
    } clear{pending};
    out(pending);
  }
  void flushIfFull() {
    if (pending.size() >= flushAt) flush();
  }
  void write(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v.v)) return emit(*s);
    appendPrinted(pending, v);
    flushIfFull();
  }

  static bool printing(Builtin f) {
    return f == Builtin::Print || f == Builtin::Printf || f == Builtin::Println ||
           f == Builtin::Html || f == Builtin::Js || f == Builtin::Urlquery;
  }
  // Writes the value of an action's pipeline. When its last command is a printing builtin, what
  // that builds goes straight to the writer, charged to the budget as the built text would be;
  // everything else as pipe() and write() do it.
  void writePipe(const Pipe& p, const Ref& dot) {
    const Cmd& last = t.cmds[p.cmds + p.cmdCount - 1];
    const Arg& head = t.args[last.args];
    if (p.cmdCount == 1 && last.argCount == 1 && isPlace(head)) {
      tick(last.pos, last.pos, last.len);
      write(*place(head, dot));
      return;
    }
    if (head.kind != ArgKind::Func || !printing(head.func)) {
      Ref v = pipe(p, dot);
      write(v.get());
      recycle(v);
      return;
    }
    Ref v;
    const Cmd& first = t.cmds[p.cmds];
    if (p.cmdCount == 2 && first.argCount == 1 && isPlace(t.args[first.args])) {
      // "X | f": the value of X is only read by f
      tick(first.pos, first.pos, first.len);
      v.p = place(t.args[first.args], dot);
    } else if (p.cmdCount > 1) {
      v = command(t.cmds[p.cmds], dot, nullptr);
      for (uint32_t i = 1; i + 1 < p.cmdCount; ++i) v = command(t.cmds[p.cmds + i], dot, &v);
    }
    tick(last.pos, last.pos, last.len);
    printCall(head.func, last, &t.args[last.args + 1], last.argCount - 1, dot,
              p.cmdCount > 1 ? &v : nullptr);
    flushIfFull();
  }
  // call() for a printing builtin whose result is written: the same failures, in the same order.
  void printCall(Builtin f, const Cmd& c, const Arg* args, uint32_t n, const Ref& dot, Ref* final) {
    const size_t mark = pending.size();
    // Operands that all name data already there are read where they are.
    constexpr uint32_t placed = 8;
    if (n < placed && (!final || final->p) && std::all_of(args, args + n, isPlace)) {
      const Value* vs[placed];
      for (uint32_t i = 0; i < n; ++i) vs[i] = place(args[i], dot);
      size_t count = n;
      if (final) vs[count++] = final->p;
      try {
        if (f == Builtin::Print && count == 1 && std::holds_alternative<std::string>(vs[0]->v))
          return emit(std::get<std::string>(vs[0]->v));
        printInto(pending, f, c, std::span<const Value* const>(vs, count));
        charge(pending.size() - mark, c.pos, c.len);
      } catch (const TooLarge&) {
        pending.resize(mark);
        failMemory(c.pos, c.pos, c.len);
      } catch (const CallError& e) {
        pending.resize(mark);
        fail(c.pos, c.len, "error calling " + std::string(builtinName(f)) + ": " + e.reason);
      } catch (const ExecError&) {
        pending.resize(mark);
        throw;
      }
      return;
    }
    ArgFrame frame{argStack, argStack.size()};
    pushArgs(args, n, dot, final);
    std::span<Ref> a = frame.args();
    try {
      if (f == Builtin::Print && a.size() == 1 &&
          std::holds_alternative<std::string>(a[0].get().v)) {
        const std::string& text = std::get<std::string>(a[0].get().v);
        if (!a[0].p) charge(text.size(), c.pos, c.len);  // a text of its own is charged again
        emit(text);
        return;
      }
      printInto(pending, f, c, a);
      charge(pending.size() - mark, c.pos, c.len);
    } catch (const TooLarge&) {
      pending.resize(mark);
      failMemory(c.pos, c.pos, c.len);
    } catch (const CallError& e) {
      pending.resize(mark);
      fail(c.pos, c.len, "error calling " + std::string(builtinName(f)) + ": " + e.reason);
    } catch (const ExecError&) {
      pending.resize(mark);
      throw;
    }
  }

  // ---- statements

  // A frame's dot for a child: the same pointer, or a pointer at the parent's own value.
  static Ref borrow(const Ref& dot) {
    Ref r;
    r.p = &dot.get();
    return r;
  }
  // Keeps a value past the statement: pointers into variable slots are copied.
  Ref keep(Ref r, uint32_t pos, uint32_t len) {
    if (!r.p || !r.fromVar) return r;
    charge(weight(*r.p), pos, len);
    return Ref::of(*r.p);
  }

  void push(FrameKind kind, uint32_t list, Ref dot) {
    Frame f(kind, list, t.lists[list].first);
    const Frame& top = frames.back();
    f.dot = std::move(dot);
    f.templateId = top.templateId;
    f.slotBase = top.slotBase;
    f.callFrame = top.callFrame;
    frames.push_back(std::move(f));
  }
  void pop() {
    if (frames.back().kind == FrameKind::RangeBody) ranges.pop_back();
    if (frames.back().kind == FrameKind::Call) {
      slots.resize(frames.back().slotBase);
      --depth;
    }
    frames.pop_back();
  }

  // Sets the range frame on its next element; false when there is none.
  bool advance(Frame& f) {
    Iteration& r = ranges.back();
    const Stmt& s = t.stmts[r.stmt];
    const Pipe& p = t.pipes[s.pipe];
    tick(s.at, s.pos, s.len);
    // a RangeBody frame's dot only ever points at the element
    if (auto* l = std::get_if<std::shared_ptr<const List>>(&r.over.v)) {
      if (r.index >= (*l)->size()) return false;
      f.dot.p = &(**l)[r.index];
      f.next = t.lists[f.list].first;
      if (p.varCount == 1) {
        store(slots[f.slotBase + p.vars[0]], *f.dot.p, p.pos, p.len);
      } else if (p.varCount == 2) {
        // the index, an integer: charged nothing, stored in place
        charge(0, p.pos, p.len);
        Value& index = slots[f.slotBase + p.vars[0]];
        if (auto* i = std::get_if<int64_t>(&index.v))
          *i = int64_t(r.index);
        else
          index = Value{int64_t(r.index)};
        store(slots[f.slotBase + p.vars[1]], *f.dot.p, p.pos, p.len);
      }
      ++r.index;
      return true;
    }
    Value key;
    {
      const Map& m = *std::get<std::shared_ptr<const Map>>(r.over.v);
      if (r.it == m.end()) return false;
      f.dot.p = &r.it->second;
      if (p.varCount == 2) key.v = r.it->first;
      ++r.it;
    }
    f.next = t.lists[f.list].first;
    if (p.varCount == 1) {
      store(slots[f.slotBase + p.vars[0]], *f.dot.p, p.pos, p.len);
    } else if (p.varCount == 2) {
      store(slots[f.slotBase + p.vars[0]], key, p.pos, p.len);
      store(slots[f.slotBase + p.vars[1]], *f.dot.p, p.pos, p.len);
    }
    return true;
  }

  void startRange(const Stmt& s, const Ref& dot) {
    const Pipe& p = t.pipes[s.pipe];
    Pipe plain = p;
    plain.decl = Decl::None;  // range binds its variables per element
    Ref v = pipe(plain, dot);
    const Value& over = v.get();
    bool isList = std::holds_alternative<std::shared_ptr<const List>>(over.v);
    bool isMap = std::holds_alternative<std::shared_ptr<const Map>>(over.v);
    if (!isList && !isMap) {
      const Cmd& last = t.cmds[p.cmds + p.cmdCount - 1];
      std::string shown;
      appendPrinted(shown, over);
      fail(last.pos, last.len, "range can't iterate over " + shown);
    }
    size_t count = isList ? std::get<std::shared_ptr<const List>>(over.v)->size()
                          : std::get<std::shared_ptr<const Map>>(over.v)->size();
    if (count == 0) {
      if (s.elseBody != none) push(FrameKind::Block, s.elseBody, borrow(dot));
      return;
    }
    push(FrameKind::RangeBody, s.body, Ref{});
    Iteration& r = ranges.emplace_back();
    r.stmt = static_cast<uint32_t>(&s - t.stmts.data());
    r.over = over;
    if (isMap) r.it = std::get<std::shared_ptr<const Map>>(r.over.v)->begin();
    advance(frames.back());
  }

  void callTemplate(const Stmt& s, const Ref& dot) {
    if (s.target == none)
      throw ExecError{s.at, s.pos, s.len, "template " + quoted(s.callee) + " not defined"};
    if (depth >= maxCallDepth)
      throw ExecError{s.at, s.pos, s.len,
                      "exceeded maximum template depth (" + std::to_string(maxCallDepth) + ")"};
    tick(s.at, s.pos, s.len);
    Ref d = s.pipe == none ? Ref{} : keep(pipe(t.pipes[s.pipe], dot), s.pos, s.len);
    if (t.templates[s.target].assignsDollar) charge(weight(d.get()), s.pos, s.len);
    enter(s.target, std::move(d));
  }

  void enter(uint32_t id, Ref dot) {
    const Named& n = t.templates[id];
    Frame f(FrameKind::Call, n.body, t.lists[n.body].first);
    f.templateId = id;
    f.slotBase = static_cast<uint32_t>(slots.size());
    f.callFrame = static_cast<uint32_t>(frames.size());
    slots.resize(slots.size() + n.slots);
    f.dot = std::move(dot);
    if (n.assignsDollar) slots[f.slotBase] = f.dot.get();
    frames.push_back(std::move(f));
    ++depth;
  }

  void run(uint32_t id, const Value& data) {
    Ref root;
    root.p = &data;
    enter(id, std::move(root));
    depth = 0;  // the file's own template is not a call
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == none) {
        if (f.kind == FrameKind::RangeBody && advance(f)) continue;
        if (frames.size() == 1) break;
        pop();
        continue;
      }
      const Stmt& s = t.stmts[f.next];
      f.next = s.next;
      switch (s.kind) {
        case StmtKind::Text:
          emit(std::string_view(t.text).substr(s.pos, s.len));
          continue;
        case StmtKind::Action: {
          const Pipe& p = t.pipes[s.pipe];
          if (p.decl == Decl::None)
            writePipe(p, f.dot);
          else
            pipe(p, f.dot);
          continue;
        }
        case StmtKind::If:
        case StmtKind::With: {
          const Pipe& p = t.pipes[s.pipe];
          const Cmd& c = t.cmds[p.cmds];
          if (s.kind == StmtKind::If && p.decl == Decl::None && p.cmdCount == 1 &&
              c.argCount == 1 && isPlace(t.args[c.args])) {
            tick(c.pos, c.pos, c.len);
            if (isTrue(*place(t.args[c.args], f.dot)))
              push(FrameKind::Block, s.body, borrow(f.dot));
            else if (s.elseBody != none)
              push(FrameKind::Block, s.elseBody, borrow(f.dot));
            break;
          }
          Ref v = pipe(p, f.dot);
          if (isTrue(v.get())) {
            push(FrameKind::Block, s.body,
                 s.kind == StmtKind::With ? keep(std::move(v), s.pos, s.len) : borrow(f.dot));
          } else if (s.elseBody != none) {
            push(FrameKind::Block, s.elseBody, borrow(f.dot));
          }
          break;
        }
        case StmtKind::Range:
          startRange(s, f.dot);
          break;
        case StmtKind::Template:
          callTemplate(s, f.dot);
          break;
        case StmtKind::Break:
        case StmtKind::Continue: {
          while (frames.back().kind != FrameKind::RangeBody) pop();
          Frame& r = frames.back();
          r.next = none;
          if (s.kind == StmtKind::Break) pop();
          continue;
        }
      }
      // what a structure or call opened: a frame, the call's variables, a range
      if (used() > maxMemory) failMemory(s.at, s.pos, s.len);
    }
    frames.clear();
  }
};

thread_local Exec::ThreadOutput Exec::threadOutput;

}  // namespace

void execute(const Template& set, std::string_view name, const Value& data, const Writer& out) {
  const Tree& t = *set.tree;
  uint32_t id = none;
  for (size_t i = 0; i < t.templates.size(); ++i)
    if (t.templates[i].name == name) id = static_cast<uint32_t>(i);
  if (id == none)
    throw std::runtime_error("template: no template " + quoted(name) + " in " + t.name);
  alignas(std::max_align_t) std::byte scratchBlock[4096];
  Arena scratch(scratchBlock, sizeof scratchBlock);
  Exec e(t, out, scratch);
  try {
    e.run(id, data);
    e.flush();
  } catch (const ExecError& err) {
    e.flush();  // what the page wrote before the failure; a failing writer's exception wins
    uint32_t column = 0;
    uint32_t line = lineOf(t.text, err.at, &column);
    std::string where =
        e.frames.empty() ? std::string(name) : t.templates[e.frames.back().templateId].name;
    throw std::runtime_error("template: " + t.name + ":" + std::to_string(line) + ":" +
                             std::to_string(column) + ": executing " + quoted(where) + " at <" +
                             std::string(std::string_view(t.text).substr(err.pos, err.len)) +
                             ">: " + err.reason);
  } catch (...) {
    e.flush();  // a no-op after the writer's own failure, which emptied it
    throw;
  }
}

}  // namespace tmpl
