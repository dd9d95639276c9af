#include "trace/trace.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The throwing functions live in this unnamed namespace, so the dynamic symbol table does not
// name them: only the reader of the full symbol table can. noipa keeps each a frame of its own
// and keeps the compiler from learning that it never returns (the callers' frames then point
// inside them, not past their end).
volatile int sink;

[[gnu::noipa]] void raiseHere(const char* what) {
  throw std::runtime_error(what);
}

[[gnu::noipa]] void raiseFromMiddle(const char* what) {
  raiseHere(what);
  sink = 1;
}

[[gnu::noipa]] void raiseFromElsewhere(const char* what) {
  raiseHere(what);
  sink = 2;
}

// Throws through raiseFromMiddle and gives the caught object's address.
const void* caughtThrow() {
  try {
    raiseFromMiddle("middle");
  } catch (const std::exception& e) {
    return &e;  // the object itself is gone; only its address is compared
  }
  return nullptr;
}

[[gnu::noipa]] std::string traceFromCatchSite(const void* thrown) {
  std::string trace = throwTrace(thrown, 1 << 20);
  sink = 3;
  return trace;
}

bool names(const std::string& trace, const char* function) {
  return trace.find(function) != std::string::npos;
}

TEST(ThrowTrace, ArmedThrowIsTracedWhereItWasThrown) {
  armThrowTrace();
  const void* thrown = caughtThrow();
  disarmThrowTrace();
  ASSERT_NE(thrown, nullptr);
  for (const void* which : {thrown, static_cast<const void*>(nullptr)}) {
    std::string trace = traceFromCatchSite(which);
    SCOPED_TRACE(trace);
    EXPECT_TRUE(names(trace, "(anonymous namespace)::raiseFromMiddle(char const*)+0x"));
    EXPECT_FALSE(names(trace, "traceFromCatchSite"));  // the recorded stack, not the caller's
    EXPECT_TRUE(names(trace, "\n\t"));                 // each frame names its module too
    // The throw entry itself is left out: the thrower comes first. Under the address and thread
    // sanitizers their own throw interceptor shows as one frame more, above the thrower.
    const std::string thrower = "(anonymous namespace)::raiseHere(char const*)+0x";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(trace.starts_with("#0 __cxa_throw+0x"));
    EXPECT_TRUE(names(trace, ("\n#1 " + thrower).c_str()));
#else
    EXPECT_TRUE(trace.starts_with("#0 " + thrower));
#endif
  }
}

// Without a matching record the trace is the caller's own stack.
TEST(ThrowTrace, FallsBackToTheCallersStack) {
  struct Case {
    const char* what;
    bool arm, disarmBeforeThrow, askForOtherObject;
  } cases[] = {
      {"never armed", false, false, false},
      {"disarmed before the throw", true, true, false},
      {"another object asked for", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.arm) armThrowTrace();
    if (c.disarmBeforeThrow) disarmThrowTrace();
    const void* thrown = caughtThrow();
    disarmThrowTrace();
    int other = 0;
    std::string trace = traceFromCatchSite(c.askForOtherObject ? &other : thrown);
    SCOPED_TRACE(trace);
    EXPECT_TRUE(names(trace, "traceFromCatchSite"));
    EXPECT_FALSE(names(trace, "raiseFromMiddle"));
  }
}

TEST(ThrowTrace, ArmingForgetsTheEarlierThrowAndALaterThrowReplacesIt) {
  armThrowTrace();
  caughtThrow();
  armThrowTrace();
  std::string afterRearm = traceFromCatchSite(nullptr);
  EXPECT_FALSE(names(afterRearm, "raiseFromMiddle")) << afterRearm;

  caughtThrow();
  try {
    raiseFromElsewhere("elsewhere");
  } catch (const std::exception&) {
  }
  disarmThrowTrace();
  std::string last = traceFromCatchSite(nullptr);
  EXPECT_TRUE(names(last, "raiseFromElsewhere")) << last;
  EXPECT_FALSE(names(last, "raiseFromMiddle")) << last;
}

TEST(ThrowTrace, EachThreadKeepsItsOwnRecord) {
  armThrowTrace();
  const void* thrown = caughtThrow();
  std::string otherThreads;
  std::thread other([&] {
    try {
      raiseFromElsewhere("unarmed thread");  // must not touch this thread's record
    } catch (const std::exception&) {
    }
    armThrowTrace();
    try {
      raiseFromElsewhere("armed thread");
    } catch (const std::exception&) {
    }
    disarmThrowTrace();
    otherThreads = throwTrace(nullptr, 1 << 20);
  });
  other.join();
  disarmThrowTrace();
  std::string mine = traceFromCatchSite(thrown);
  EXPECT_TRUE(names(mine, "raiseFromMiddle")) << mine;
  EXPECT_FALSE(names(mine, "raiseFromElsewhere")) << mine;
  EXPECT_TRUE(names(otherThreads, "raiseFromElsewhere")) << otherThreads;
  EXPECT_FALSE(names(otherThreads, "raiseFromMiddle")) << otherThreads;
}

// The limit cuts between frames, never inside one.
TEST(ThrowTrace, LimitKeepsWholeFrames) {
  armThrowTrace();
  const void* thrown = caughtThrow();
  disarmThrowTrace();
  std::string full = throwTrace(thrown, 1 << 20);
  size_t second = full.find("\n#1 ");
  ASSERT_NE(second, std::string::npos) << full;
  std::string first = full.substr(0, second + 1);
  size_t third = full.find("\n#2 ");
  ASSERT_NE(third, std::string::npos) << full;
  std::string two = full.substr(0, third + 1);
  struct Case {
    size_t limit;
    std::string want;
  } cases[] = {
      {0, ""},
      {first.size() - 1, ""},
      {first.size(), first},
      {first.size() + 1, first},
      {two.size() - 1, first},
      {two.size(), two},
      {full.size(), full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(throwTrace(thrown, c.limit), c.want);
  }
}

}  // namespace
