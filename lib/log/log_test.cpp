#include "log/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"
#include "text/text.h"

namespace {

TEST(LogEscape, ControlsBackslashesAndBrokenUtf8) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"/health", "/health"},
      {"a\nb", "a\\x0Ab"},
      {std::string("\0x", 2), "\\x00x"},
      {"tail\x1F", "tail\\x1F"},
      {"\x7F\x7F", "\\x7F\\x7F"},
      {"\t \r", "\\x09 \\x0D"},
      // The escape character itself, so that a sent "\x0A" cannot pass for an escaped line feed.
      {"\\x0A", "\\x5Cx0A"},
      {"a\\\\b\\", "a\\x5C\\x5Cb\\x5C"},
      // C1 controls, byte by byte; their neighbours U+007F and U+00A0 at the edges.
      {"\xC2\x9B[31mred", "\\xC2\\x9B[31mred"},
      {"\xC2\x80|\xC2\x85|\xC2\x9F", "\\xC2\\x80|\\xC2\\x85|\\xC2\\x9F"},
      {"\xC2\xA0", "\xC2\xA0"},
      // Well-formed letters and signs of any length stay.
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE6\x9E\x9C \xF0\x9F\x8D\x8E \xF4\x8F\xBF\xBF",
       "\xE6\x9E\x9C \xF0\x9F\x8D\x8E \xF4\x8F\xBF\xBF"},
      // Bytes outside well-formed UTF-8, each on its own.
      {"\x80", "\\x80"},
      {"caf\xC3\xA9 \x80", "caf\xC3\xA9 \\x80"},
      {"\xFF\xFE", "\\xFF\\xFE"},
      {"ab\xE2\x82", "ab\\xE2\\x82"},                // cut short at the end
      {"\xE2\x82z\xC3\xA9", "\\xE2\\x82z\xC3\xA9"},  // cut short, then text
      {"\xC2\x7F", "\\xC2\\x7F"},                    // a lead byte before a control
      {"\xC0\xAF", "\\xC0\\xAF"},                    // overlong "/"
      {"\xE0\x80\xAF", "\\xE0\\x80\\xAF"},           // overlong, three bytes
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},           // an encoded surrogate
      {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},  // beyond U+10FFFF
  };
  for (auto& c : cases) {
    EXPECT_EQ(logEscape(c.in), c.want) << c.in;
    std::string appended = "x";
    logAppendEscaped(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want);
  }
}

TEST(LogUnescape, EscapesReadBackAndOtherTextStays) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"apple", "apple"},
      {"\\x0A", "\n"},
      {"a\\x5Cx0Ab", "a\\x0Ab"},
      {"\\x00", std::string("\0", 1)},
      {"\\xC2\\x85x", "\xC2\x85x"},
      {"\\xFF\\xfe", "\xFF\xFE"},  // lower-case digits read too
      {"caf\xC3\xA9 \\x80", "caf\xC3\xA9 \x80"},
      // A backslash that starts no escape stands for itself.
      {"\\", "\\"},
      {"a\\", "a\\"},
      {"\\x", "\\x"},
      {"\\x4", "\\x4"},
      {"\\x4G", "\\x4G"},
      {"\\y41", "\\y41"},
      {"\\\\x41", "\\A"},
      {"\\x41\\x42", "AB"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(logUnescape(c.in), c.want) << c.in;
    std::string appended = "x";
    logAppendUnescaped(appended, c.in);
    EXPECT_EQ(appended, "x" + c.want) << c.in;
  }
}

// Whatever the bytes, the logged text is well-formed UTF-8 without a control, and reads back as
// exactly those bytes: no two values log alike, so no value can forge another's entry.
TEST(LogEscape, AnyBytesLogAsCleanTextThatReadsBack) {
  std::mt19937 random(13);
  // Weighted towards the bytes that matter: backslashes, "x", hex digits, C2, continuation
  // bytes and lead bytes.
  const std::string pool = "\\\\xx0A9bF\xC2\xC2\x80\x85\x9B\xA0\xBF\xC3\xE2\xED\xF0\xF4\xFF\n\x7F";
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    size_t length = random() % 12;
    for (size_t i = 0; i < length; ++i)
      in.push_back(random() % 4 ? pool[random() % pool.size()] : static_cast<char>(random()));
    std::string out = logEscape(in);
    ASSERT_EQ(logUnescape(out), in) << out;
    for (size_t i = 0; i < out.size();) {
      uint32_t cp = 0;
      size_t n = text::utf8Length(out, i, &cp);
      ASSERT_GT(n, 0u) << "not UTF-8 at " << i << " of " << out;
      ASSERT_FALSE(cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) << "a control at " << i << " of " << out;
      i += n;
    }
  }
}

// Standard error sent to a scratch file for the scope; what reached it so far.
struct CapturedErr {
  testkit::TempDir dir;
  std::string path = dir / "err";
  int saved = dup(STDERR_FILENO);
  CapturedErr() {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~CapturedErr() {
    dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  std::string text() const { return testkit::readFile(path); }
};

// A sink takes the thread's lines whole, in order, until it is removed or declines one; what it
// holds goes out in one logWrite.
TEST(LogSink, TakesWholeLinesUntilRemovedOrDeclined) {
  CapturedErr err;
  struct Held {
    std::string lines;
    bool open = true;
  } held;
  auto put = [](void* arg, std::string_view line) {
    auto* h = static_cast<Held*>(arg);
    if (!h->open) return false;
    h->lines.append(line);
    return true;
  };
  LogSink before = logSetSink({put, &held});
  EXPECT_EQ(before.put, nullptr);
  logPrint("first", 1);
  std::thread([] { logPrint("elsewhere"); }).join();  // another thread's line is its own
  logPrint("second");
  held.open = false;
  logPrint("declined");
  held.open = true;
  logSetSink(before);
  logPrint("direct");
  auto lines = testkit::lines(held.lines);
  ASSERT_EQ(lines.size(), 2u) << held.lines;
  EXPECT_TRUE(testkit::isLogLine(lines[0], "", "first 1")) << lines[0];
  EXPECT_TRUE(testkit::isLogLine(lines[1], "", "second")) << lines[1];
  auto written = testkit::lines(err.text());
  ASSERT_EQ(written.size(), 3u) << err.text();
  EXPECT_TRUE(testkit::isLogLine(written[0], "", "elsewhere"));
  EXPECT_TRUE(testkit::isLogLine(written[1], "", "declined"));
  EXPECT_TRUE(testkit::isLogLine(written[2], "", "direct"));

  logWrite(held.lines);
  written = testkit::lines(err.text());
  ASSERT_EQ(written.size(), 5u) << err.text();
  EXPECT_TRUE(testkit::isLogLine(written[3], "", "first 1"));
  EXPECT_TRUE(testkit::isLogLine(written[4], "", "second"));
}

// A line of escaped values reads as their escapes joined by spaces, whether it is built in one
// piece (short, nothing to escape) or the long way: the stack's room exactly filled, overfilled,
// and values that need escapes at either end.
TEST(LogEscape, ALineOfEscapedValuesIsTheirEscapesJoined) {
  std::string lines;
  auto put = [](void* arg, std::string_view line) {
    static_cast<std::string*>(arg)->append(line);
    return true;
  };
  // The unpositioned prefix is 20 bytes; with two spaces and the line break, values of 489
  // bytes fill a 512-byte line.
  std::string fill(480, 'a');
  struct Row {
    std::string a, b, c;
  } rows[] = {
      {"GET", "/health", "@"},
      {"", "", ""},
      {"GET", "/a\\b", "@"},
      {"\x01GET", "/", "@"},
      {"GET", "/caf\xc3\xa9", "/tmp/peer \xc2\x85"},
      {"GET", "/\xff", "@"},
      {"GET", "/x\n", "@name"},
      {"GET", fill + "12345", "@"},   // fills the line exactly
      {"GET", fill + "123456", "@"},  // one byte over
      {"GET", fill + fill, "@"},
      {"GET", fill + fill + "\x7f", "@"},
  };
  LogSink before = logSetSink({put, &lines});
  for (auto& row : rows) logPrint(logEscaped(row.a), logEscaped(row.b), logEscaped(row.c));
  logPrint(logEscaped("one"));
  logSetSink(before);
  auto got = testkit::lines(lines);
  ASSERT_EQ(got.size(), std::size(rows) + 1) << lines;
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::string want =
        logEscape(rows[i].a) + " " + logEscape(rows[i].b) + " " + logEscape(rows[i].c);
    EXPECT_TRUE(testkit::isLogLine(got[i], "", want)) << got[i];
  }
  EXPECT_TRUE(testkit::isLogLine(got.back(), "", "one")) << got.back();
}

// Lines of threads at the lowest priority, among a normal thread's, each arrive whole, in their
// thread's order, and before the call that logs them returns.
TEST(LogLines, LowerThreadsLinesArriveWholeInOrderBeforeTheirCallReturns) {
  CapturedErr err;
  constexpr int lowThreads = 4, lines = 200;
  std::atomic<int> lowered{0}, late{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < lowThreads; ++t) {
    threads.emplace_back([&, t] {
      setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
      if (getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())) == 19) ++lowered;
      for (int i = 0; i < lines; ++i) {
        std::string mark = "low" + std::to_string(t) + " " + std::to_string(i);
        logPrint{mark};
        if (i % 50 == 49 && err.text().find(mark + "\n") == std::string::npos) ++late;
      }
    });
  }
  for (int i = 0; i < lines; ++i) logPrint("high", i);
  for (auto& th : threads) th.join();
  ASSERT_EQ(lowered.load(), lowThreads) << "the threads could not lower themselves";
  EXPECT_EQ(late.load(), 0) << "a line was not written when its call returned";
  std::vector<int> next(lowThreads, 0);
  int high = 0;
  for (const std::string& line : testkit::lines(err.text())) {
    if (testkit::isLogLine(line, "", "high " + std::to_string(high))) {
      ++high;
      continue;
    }
    bool known = false;
    for (int t = 0; t < lowThreads && !known; ++t)
      if (testkit::isLogLine(line, "", "low" + std::to_string(t) + " " + std::to_string(next[t]))) {
        ++next[t];
        known = true;
      }
    EXPECT_TRUE(known) << "a line out of order or broken: " << line;
  }
  EXPECT_EQ(high, lines);
  for (int t = 0; t < lowThreads; ++t) EXPECT_EQ(next[t], lines) << t;
}

}  // namespace
