// Execution as the server runs it: deep named-template calls on small stacks, streaming into a
// writer that may fail, and one parsed set shared by many threads.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys.h"
#include "tmpl/tmpl.h"

namespace {

using tmpl::Value;

// A chain of records, each with Next leading to the following one. Every link is also held
// here and released head first, so that freeing the chain never recurses link by link.
struct Chain {
  std::vector<Value> links;  // tail first
  // The first link takes an empty Value as its Next, which ends the chain; each later link wraps
  // the one built before it, so the last one pushed is the head.
  explicit Chain(size_t length) {
    Value next;
    links.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      next = tmpl::record("Link", {{"Next", next}});
      links.push_back(next);
    }
  }
  ~Chain() {
    while (!links.empty()) links.pop_back();
  }
  // The head of a chain shortened by `skip` links: with 100001 links, head(1) starts one of
  // 100000. `skip` must be less than the number of links, or the unsigned index wraps.
  const Value& head(size_t skip = 0) const { return links[links.size() - 1 - skip]; }
};

// Runs the template by the name "vote.html", so `t` has to be parsed under that name. A failure
// passes through to the caller and the partial output is lost.
std::string runOn(const tmpl::Template& t, const Value& data) {
  std::string out;
  tmpl::execute(t, "vote.html", data, [&](std::string_view s) { out.append(s); });
  return out;
}

// Runs `body` on a thread with a stack of `stackBytes` (0: the default std::thread).
void onThread(size_t stackBytes, const std::function<void()>& body) {
  if (stackBytes == 0) {
    // An exception that leaves `body` on either kind of thread ends the process, so a body that
    // expects one catches it itself.
    std::thread(body).join();
    return;
  }
  pthread_attr_t attr;
  // A failed ASSERT returns from this helper only: the failure is recorded, but the calling test
  // carries on.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stackBytes), 0);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&body)),
            0);
  // The thread holds a bare pointer to the caller's `body`, so it must finish before this function
  // returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Depth, HundredThousandCallsPassAndOneMoreFailsOnSmallStacks) {
  // Each call goes one link further; the last link has no Next and writes "bottom".
  auto t =
      tmpl::parse("vote.html",
                  "{{define \"r\"}}{{with .Next}}{{template \"r\" .}}{{else}}bottom{{end}}{{end}}"
                  "{{template \"r\" .}}");
  // The file's own {{template}} makes the first call, on the head, and each Next adds one, so a
  // chain of N links nests N calls.
  Chain chain(100001);
  const Value& longest = chain.head();  // 100001 calls from here
  const Value& second = chain.head(1);  // 100000
  for (size_t stack : {size_t(0), size_t(1) << 20}) {
    SCOPED_TRACE(stack ? "pthread with a 1 MiB stack" : "std::thread");
    onThread(stack, [&] {
      EXPECT_EQ(runOn(t, second), "bottom");
      try {
        runOn(t, longest);
        ADD_FAILURE() << "100001 nested calls passed";
      } catch (const std::runtime_error& e) {
        // Column 39 counts from zero and is the opening quote of the name in the inner {{template
        // "r" .}}: 14 bytes of {{define}}, 14 of {{with}}, then 11 up to the quote.
        EXPECT_EQ(std::string(e.what()),
                  "template: vote.html:1:39: executing \"r\" at <{{template \"r\" .}}>: exceeded "
                  "maximum template depth (100000)");
      }
    });
  }
}

TEST(Depth, DeeplyNestedStructuresParseAndRunOnASmallStack) {
  std::string text;
  const int levels = 200000;
  // Two structures a level make 400000 open at once; 1 MiB of stack would leave each under 3
  // bytes, so neither parsing nor execution can spend a native frame on one.
  for (int i = 0; i < levels; ++i) text += "{{if 1}}{{with .}}";
  text += "x";
  for (int i = 0; i < levels; ++i) text += "{{end}}{{end}}";
  onThread(size_t(1) << 20, [&] {
    auto t = tmpl::parse("vote.html", text);
    EXPECT_EQ(runOn(t, Value{int64_t(1)}), "x");
  });
  // Parentheses do recurse in the parser, so here the full permitted depth of 100 has to fit the
  // small stack, first bare and then with a function call at each level.
  std::string parens = "{{print " + std::string(100, '(') + "1" + std::string(100, ')') + "}}";
  std::string calls = "{{";
  for (int i = 0; i < 100; ++i) calls += "print (";
  calls += "1" + std::string(100, ')') + "}}";
  onThread(size_t(1) << 20, [&] {
    EXPECT_EQ(runOn(tmpl::parse("vote.html", parens), Value{}), "1");
    EXPECT_EQ(runOn(tmpl::parse("vote.html", calls), Value{}), "1");
  });
  std::string deeper = "{{print " + std::string(101, '(') + "1" + std::string(101, ')') + "}}";
  EXPECT_THROW(
      {
        try {
          tmpl::parse("vote.html", deeper);
        } catch (const std::runtime_error& e) {
          // Parse errors give the line without a column, unlike the execution error above.
          EXPECT_STREQ(e.what(), "template: vote.html:1: exceeded maximum expression depth (100)");
          // Rethrown so that EXPECT_THROW sees it; without a throw from parse, that check fails
          // too.
          throw;
        }
      },
      std::runtime_error);
}

// The writer may get several pieces joined, but nothing is held past a point where another
// party could see the page stand: a data function's call, a failure, a turn point.
TEST(Writer, GetsEverythingWrittenBeforeACallAFailureOrATurnPoint) {
  std::string got;
  auto writer = [&](std::string_view s) { got.append(s); };
  std::string seenByCall;
  Value data = tmpl::map({{"f", tmpl::function([&](const tmpl::List&) {
                             seenByCall = got;
                             return Value{std::string("!")};
                           })},
                          {"n", Value{int64_t(3)}}});
  tmpl::execute(tmpl::parse("vote.html", "<p>{{.n}}, {{call .f}}</p>"), "vote.html", data, writer);
  EXPECT_EQ(seenByCall, "<p>3, ");
  EXPECT_EQ(got, "<p>3, !</p>");

  got.clear();
  EXPECT_THROW(tmpl::execute(tmpl::parse("vote.html", "<p>{{.n}}, {{index .n 1}}</p>"), "vote.html",
                             data, writer),
               std::runtime_error);
  EXPECT_EQ(got, "<p>3, ");

  // A turn point every few thousand steps: a round of this range is two, and what it wrote by
  // then is far less than the engine would hold otherwise.
  got.clear();
  std::string seenAtTurn;
  struct Turn {
    std::string* got;
    std::string* seen;
  } turn{&got, &seenAtTurn};
  sys::WaitHook before = sys::setTurnHook({[](void* arg) {
                                             auto* t = static_cast<Turn*>(arg);
                                             if (t->seen->empty()) *t->seen = *t->got;
                                           },
                                           &turn});
  tmpl::List many(3000, Value{std::string("x")});
  tmpl::execute(tmpl::parse("vote.html", "{{range .}}{{.}}{{end}}"), "vote.html", tmpl::list(many),
                writer);
  sys::setTurnHook(before);
  EXPECT_GT(seenAtTurn.size(), size_t(1000));
  EXPECT_EQ(seenAtTurn, std::string(seenAtTurn.size(), 'x'));
  EXPECT_EQ(got, std::string(3000, 'x'));
}

TEST(Writer, AFailingWriteStopsExecutionWithItsOwnMessage) {
  int calls = 0;
  Value data = tmpl::map(
      {{"tick", tmpl::function([&](const tmpl::List&) { return Value{int64_t(++calls)}; })}});
  auto t = tmpl::parse("vote.html", "a{{call .tick}}b{{call .tick}}c");
  std::string got;
  try {
    tmpl::execute(t, "vote.html", data, [&](std::string_view s) {
      if (s.find('b') != std::string_view::npos) throw std::runtime_error("write: broken pipe");
      got.append(s);
    });
    ADD_FAILURE() << "the writer's failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "write: broken pipe");
  }
  EXPECT_EQ(got, "a");  // "1" went with "b", in the piece that failed
  EXPECT_EQ(calls, 1);  // nothing after the failed write ran
}

TEST(Concurrency, OneParsedSetRunsOnManyThreadsAtOnce) {
  auto t = tmpl::parse("vote.html",
                       "{{define \"f\"}}<{{.Name}}:{{.Elo}}>{{end}}"
                       "{{range $i, $f := .}}{{$i}}{{template \"f\" $f}}{{end}}{{len .}}");
  auto fruit = [](const char* name, int64_t elo) {
    return tmpl::record("Fruit", {{"Name", Value{std::string(name)}},
                                  {"Img", Value{std::string("x")}},
                                  {"Elo", Value{elo}}});
  };
  Value shared = tmpl::list({fruit("Apple", 1400), fruit("Pear", 1401)});
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n) {
    // `n` is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, n] {
      Value own = tmpl::list({fruit("Own", n)});
      for (int i = 0; i < 300; ++i) {
        // Two entries give indexes 0 and 1, each followed by its record, and then the length 2.
        if (runOn(t, shared) != "0<Apple:1400>1<Pear:1401>2") ++wrong;
        // Each thread's own list carries its number, so data leaking between threads would show:
        // thread 3 expects "0<Own:3>1".
        if (runOn(t, own) != "0<Own:" + std::to_string(n) + ">1") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
