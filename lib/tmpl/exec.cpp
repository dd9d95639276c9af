// The executor. Statements run from an explicit stack of frames, so a named-template call
// pushes a frame on the heap instead of recursing: the native stack stays flat at any call
// depth, on any thread. Only expression evaluation recurses, and the parser caps its depth.
#include <algorithm>
#include <charconv>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "tmpl/tree.h"

namespace tmpl {
namespace {

// An evaluated operand: a pointer into data that outlives the statement, or a value of its
// own. `fromVar` marks pointers into variable slots, which an assignment may replace.
struct Ref {
  const Value* p = nullptr;
  Value own;
  bool fromVar = false;

  const Value& get() const { return p ? *p : own; }
  static Ref of(Value v) {
    Ref r;
    r.own = std::move(v);
    return r;
  }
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

constexpr std::string_view builtinName[] = {
    "and", "or", "not", "len",   "index",  "slice",   "call", "eq", "ne",      "lt",
    "le",  "gt", "ge",  "print", "printf", "println", "html", "js", "urlquery"};

enum class FrameKind : uint8_t { Call, Block, RangeBody };

struct Frame {
  Frame(FrameKind k, uint32_t l) : kind(k), list(l) {}
  FrameKind kind;
  uint32_t list;
  uint32_t next = 0;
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

struct Exec {
  Exec(const Tree& tree, const Writer& w) : t(tree), out(w) {}
  const Tree& t;
  const Writer& out;
  std::deque<Frame> frames;  // stable addresses: child frames point at their parent's dot
  std::vector<Value> slots;
  std::vector<Iteration> ranges;  // one per RangeBody frame, innermost last
  std::string buf;
  int depth = 0;

  [[noreturn]] void fail(uint32_t pos, uint32_t len, std::string reason) {
    throw ExecError{pos, pos, len, std::move(reason)};
  }
  [[noreturn]] void failArg(const Arg& a, std::string reason) {
    fail(a.pos, a.len, std::move(reason));
  }

  Value& slot(uint32_t i) { return slots[frames.back().slotBase + i]; }

  // ---- fields
  Ref field(Ref base, std::string_view name, const Arg& at) {
    const Value& v = base.get();
    if (auto* r = std::get_if<std::shared_ptr<const Record>>(&v.v)) {
      for (const auto& [k, fv] : (*r)->fields)
        if (k == name) return base.part(fv);
    } else if (auto* m = std::get_if<std::shared_ptr<const Map>>(&v.v)) {
      auto it = (*m)->find(std::string(name));
      if (it != (*m)->end()) return base.part(it->second);
      return Ref{};
    }
    failArg(at, "can't evaluate field " + std::string(name) + " in type " + typeName(v));
  }
  Ref fields(Ref base, const Arg& a) {
    for (uint32_t i = 0; i < a.fieldCount; ++i)
      base = field(std::move(base), t.fields[a.fields + i], a);
    return base;
  }

  // ---- operands, commands, pipelines
  Ref arg(const Arg& a, const Ref& dot) {
    switch (a.kind) {
      // dot always belongs to a frame, which outlives the statement: point at it
      case ArgKind::Dot:
        return borrow(dot);
      case ArgKind::Field:
        return fields(borrow(dot), a);
      case ArgKind::Var: {
        Ref r;
        r.p = &slot(a.index);
        r.fromVar = true;
        return fields(std::move(r), a);
      }
      case ArgKind::Const: {
        Ref r;
        r.p = &t.consts[a.index];
        return r;
      }
      case ArgKind::Paren:
        return fields(pipe(t.pipes[a.index], dot), a);
      case ArgKind::Func: {
        Cmd c{a.pos, a.len, 0, 0};
        return call(a.func, c, nullptr, 0, dot, nullptr);
      }
      case ArgKind::Nil:
        return Ref{};
    }
    return Ref{};
  }

  Ref command(const Cmd& c, const Ref& dot, Ref* final) {
    const Arg& first = t.args[c.args];
    if (first.kind == ArgKind::Func)
      return call(first.func, c, &t.args[c.args + 1], c.argCount - 1, dot, final);
    if (c.argCount > 1 || final)
      failArg(first, "can't give argument to non-function " +
                         std::string(t.text.substr(first.pos, first.len)));
    return arg(first, dot);
  }

  Ref pipe(const Pipe& p, const Ref& dot) {
    Ref v;
    for (uint32_t i = 0; i < p.cmdCount; ++i) {
      const Cmd& c = t.cmds[p.cmds + i];
      v = command(c, dot, i ? &v : nullptr);
    }
    if (p.decl != Decl::None && p.varCount == 1) slot(p.vars[0]) = v.get();
    return v;
  }

  // ---- builtins
  void wantArgs(Builtin f, const Cmd& c, size_t got, size_t want, bool atLeast) {
    if (atLeast ? got >= want : got == want) return;
    fail(c.pos, c.len,
         "wrong number of args for " + std::string(builtinName[size_t(f)]) + ": want " +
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
        return final ? std::move(*final) : v;
      }
      std::vector<Ref> refs;
      refs.reserve(total);
      for (uint32_t i = 0; i < n; ++i) refs.push_back(arg(args[i], dot));
      if (final) refs.push_back(std::move(*final));
      return builtin(f, c, refs);
    } catch (const CallError& e) {
      fail(c.pos, c.len, "error calling " + std::string(builtinName[size_t(f)]) + ": " + e.reason);
    }
  }

  static int64_t position(const Value& v, std::string_view what) {
    if (auto* i = std::get_if<int64_t>(&v.v)) return *i;
    throw CallError{"can't " + std::string(what) + " with position of type " + typeName(v)};
  }

  // Out of line: nested calls recurse through call(), which must keep a small frame.
  [[gnu::noinline]] Ref builtin(Builtin f, const Cmd& c, std::vector<Ref>& a) {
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
        return Ref::of(list(List((*l)->begin() + ix[0], (*l)->begin() + ix[1])));
      }
      case Builtin::Call: {
        wantArgs(f, c, a.size(), 1, true);
        const Value& v = val(0);
        auto* fn = std::get_if<std::shared_ptr<const Function>>(&v.v);
        if (!fn) throw CallError{"can't call value of type " + typeName(v)};
        List rest;
        for (size_t i = 1; i < a.size(); ++i) rest.push_back(val(i));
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
        std::vector<const Value*> vs;
        vs.reserve(a.size());
        for (auto& r : a) vs.push_back(&r.get());
        std::string s;
        if (f == Builtin::Printf) {
          wantArgs(f, c, a.size(), 1, true);
          auto* format = std::get_if<std::string>(&vs[0]->v);
          if (!format) throw CallError{"format of type " + typeName(*vs[0]) + ", want a text"};
          appendPrintf(s, *format, vs.data() + 1, vs.size() - 1);
          return Ref::of(Value{std::move(s)});
        }
        if (f == Builtin::Println) {
          for (size_t i = 0; i < vs.size(); ++i) {
            if (i) s.push_back(' ');
            appendPrinted(s, *vs[i]);
          }
          s.push_back('\n');
          return Ref::of(Value{std::move(s)});
        }
        // a single text is escaped in place, anything else as print would write it
        std::string_view text;
        if (vs.size() == 1 && std::holds_alternative<std::string>(vs[0]->v)) {
          if (f == Builtin::Print) return std::move(a[0]);
          text = std::get<std::string>(vs[0]->v);
        } else {
          appendSprint(s, vs.data(), vs.size());
          if (f == Builtin::Print) return Ref::of(Value{std::move(s)});
          text = s;
        }
        std::string e;
        e.reserve(text.size() + 16);
        if (f == Builtin::Html)
          appendHtml(e, text);
        else if (f == Builtin::Js)
          appendJs(e, text);
        else
          appendUrlquery(e, text);
        return Ref::of(Value{std::move(e)});
      }
      case Builtin::And:
      case Builtin::Or:
        break;  // handled lazily in call()
    }
    return Ref{};
  }

  // -1, 0 or 1. `equality` admits booleans, nil and records; order wants numbers or texts.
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
    if (kind(x) != kind(y))
      throw CallError{"incompatible types for comparison: " + typeName(x) + " and " + typeName(y)};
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

  // ---- statements
  void write(const Value& v) {
    if (auto* s = std::get_if<std::string>(&v.v)) {
      if (!s->empty()) out(*s);
      return;
    }
    buf.clear();
    appendPrinted(buf, v);
    out(buf);
  }

  // A frame's dot for a child: the same pointer, or a pointer at the parent's own value.
  static Ref borrow(const Ref& dot) {
    Ref r;
    r.p = &dot.get();
    return r;
  }
  // Keeps a value past the statement: pointers into variable slots are copied.
  static Ref keep(Ref r) {
    if (r.p && r.fromVar) return Ref::of(*r.p);
    return r;
  }

  void push(FrameKind kind, uint32_t list, Ref dot) {
    Frame f(kind, list);
    const Frame& top = frames.back();
    f.dot = std::move(dot);
    f.templateId = top.templateId;
    f.slotBase = top.slotBase;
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
    Ref key;
    if (auto* l = std::get_if<std::shared_ptr<const List>>(&r.over.v)) {
      if (r.index >= (*l)->size()) return false;
      f.dot = Ref{};
      f.dot.p = &(**l)[r.index];
      key = Ref::of(Value{int64_t(r.index)});
      ++r.index;
    } else {
      const Map& m = *std::get<std::shared_ptr<const Map>>(r.over.v);
      if (r.it == m.end()) return false;
      f.dot = Ref{};
      f.dot.p = &r.it->second;
      key = Ref::of(Value{r.it->first});
      ++r.it;
    }
    f.next = 0;
    if (p.varCount == 1) {
      slots[f.slotBase + p.vars[0]] = *f.dot.p;
    } else if (p.varCount == 2) {
      slots[f.slotBase + p.vars[0]] = key.get();
      slots[f.slotBase + p.vars[1]] = *f.dot.p;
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
    Ref d = s.pipe == none ? Ref{} : keep(pipe(t.pipes[s.pipe], dot));
    enter(s.target, std::move(d));
  }

  void enter(uint32_t id, Ref dot) {
    const Named& n = t.templates[id];
    Frame f(FrameKind::Call, n.body);
    f.templateId = id;
    f.slotBase = static_cast<uint32_t>(slots.size());
    slots.resize(slots.size() + n.slots);
    f.dot = std::move(dot);
    slots[f.slotBase] = f.dot.get();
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
      const std::vector<uint32_t>& list = t.lists[f.list];
      if (f.next >= list.size()) {
        if (f.kind == FrameKind::RangeBody && advance(f)) continue;
        if (frames.size() == 1) break;
        pop();
        continue;
      }
      const Stmt& s = t.stmts[list[f.next++]];
      switch (s.kind) {
        case StmtKind::Text:
          out(std::string_view(t.text).substr(s.pos, s.len));
          break;
        case StmtKind::Action: {
          Ref v = pipe(t.pipes[s.pipe], f.dot);
          if (t.pipes[s.pipe].decl == Decl::None) write(v.get());
          break;
        }
        case StmtKind::If:
        case StmtKind::With: {
          Ref v = pipe(t.pipes[s.pipe], f.dot);
          if (isTrue(v.get())) {
            push(FrameKind::Block, s.body,
                 s.kind == StmtKind::With ? keep(std::move(v)) : borrow(f.dot));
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
          r.next = static_cast<uint32_t>(t.lists[r.list].size());
          if (s.kind == StmtKind::Break) pop();
          break;
        }
      }
    }
    frames.clear();
  }
};

uint32_t lineOf(std::string_view text, uint32_t pos, uint32_t& column) {
  uint32_t line = 1;
  uint32_t lineStart = 0;
  for (uint32_t i = 0; i < pos && i < text.size(); ++i)
    if (text[i] == '\n') ++line, lineStart = i + 1;
  column = pos - lineStart;
  return line;
}

}  // namespace

void execute(const Template& set, std::string_view name, const Value& data, const Writer& out) {
  const Tree& t = *set.tree;
  uint32_t id = none;
  for (size_t i = 0; i < t.templates.size(); ++i)
    if (t.templates[i].name == name) id = static_cast<uint32_t>(i);
  if (id == none)
    throw std::runtime_error("template: no template " + quoted(name) + " in " + t.name);
  Exec e(t, out);
  try {
    e.run(id, data);
  } catch (const ExecError& err) {
    uint32_t column = 0;
    uint32_t line = lineOf(t.text, err.at, column);
    std::string where =
        e.frames.empty() ? std::string(name) : t.templates[e.frames.back().templateId].name;
    throw std::runtime_error("template: " + t.name + ":" + std::to_string(line) + ":" +
                             std::to_string(column) + ": executing " + quoted(where) + " at <" +
                             t.text.substr(err.pos, err.len) + ">: " + err.reason);
  }
}

}  // namespace tmpl
