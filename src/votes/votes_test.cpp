/*
 * Drives the log counter from its smallest pure function up to its reports, comparing results with
 * values written out by hand. Single lines go through parseLine first, then through a Counter that
 * countLine fills; countFd repeats that over a real file cut into blocks of many sizes. The report
 * tests skip counting and build a Tally directly, so a wrong layout can't be blamed on a wrong
 * count. Most tests are tables of cases, and SCOPED_TRACE or a streamed message names the row that
 * failed. Counter tests make a fresh Counter for each case, because tallies and trace state carry
 * over from line to line.
 */
#include "votes/votes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "testkit.h"

namespace {

using votes::LineKind;

// Copies the stamp by its iterators because a Stamp is 19 bare chars with no terminating zero, so
// its data must not be read as a C string.
std::string str(const votes::Stamp& s) {
  return std::string(s.begin(), s.end());
}

// The refusals mark the edges of the grammar. 1900 is divisible by 100 but not by 400, so it has
// no 29 February, while 2000 has one. Separators may not be mixed (2027/01-02), an hour needs its
// minutes, each part needs its full width (9:30 is refused), and a space after the date must be
// followed by a time.
TEST(ParseTime, TheLogsFormAndTheShortOnes) {
  struct Case {
    std::string_view in, want;  // want: the stamp, or "" for a refusal
  } cases[] = {
      {"2027/01/02 09:29:53", "2027/01/02 09:29:53"},
      {"2027-01-02 09:29:53", "2027/01/02 09:29:53"},
      {"2027-01-02T09:29:53", "2027/01/02 09:29:53"},
      {"2027-01-02 09:29", "2027/01/02 09:29:00"},
      {"2027-01-02", "2027/01/02 00:00:00"},
      {"2027/01/02", "2027/01/02 00:00:00"},
      {"2028-02-29", "2028/02/29 00:00:00"},
      {"2000-02-29 23:59:59", "2000/02/29 23:59:59"},
      {"2027-02-29", ""},
      {"1900-02-29", ""},
      {"2027-13-01", ""},
      {"2027-00-10", ""},
      {"2027-04-31", ""},
      {"2027-01-02 24:00", ""},
      {"2027-01-02 10:60", ""},
      {"2027-01-02 10:00:60", ""},
      {"2027-01-02 9:30", ""},
      {"2027-1-02", ""},
      {"2027/01-02", ""},
      {"2027.01.02", ""},
      {"2027-01-02 ", ""},
      {"2027-01-02 09", ""},
      {"2027-01-02 09:29:53.5", ""},
      {"", ""},
      {"yesterday", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    if (c.want.empty()) {
      // The whole message is compared, not just the fact of a refusal, since parseOptions passes
      // this text on to the user behind the option's name. The input is quoted back unchanged.
      EXPECT_EQ(testkit::failure([&] { votes::parseTime(c.in); }),
                "invalid time \"" + std::string(c.in) +
                    "\": want YYYY-MM-DD, YYYY-MM-DD HH:MM, YYYY-MM-DD HH:MM:SS or YYYY/MM/DD "
                    "HH:MM:SS");
    } else {
      // A short form comes back with zeros filled in and slashes for dashes: 2027-01-02 09:29
      // becomes 2027/01/02 09:29:00. Without that single form the byte comparison of two stamps
      // would not follow time.
      EXPECT_EQ(str(votes::parseTime(c.in)), c.want);
    }
  }
}

// Exactly one space after "contestants:" belongs to the format, so two spaces give the value "
// lead", and none before the text makes the line another message. The value stays escaped at this
// stage: a\x5Cx0A comes back as written, and undoing it is left to the counting. The stamp's own
// trailing space is required as well: a line that stops right after the seconds is notService,
// with the space it is other.
TEST(ParseLine, StampPositionAndChoice) {
  struct Case {
    std::string_view line;
    LineKind kind;
    std::string_view value;
  } cases[] = {
      {"2027/01/02 09:29:53 vote.cpp:33: contestants: apple", LineKind::choice, "apple"},
      {"2027/01/02 09:29:53 any_other-name.cc:1234567: contestants: apple", LineKind::choice,
       "apple"},
      {"2027/01/02 09:29:53 vote.cpp:33: contestants: two words", LineKind::choice, "two words"},
      {"2027/01/02 09:29:53 vote.cpp:33: contestants:  lead", LineKind::choice, " lead"},
      {"2027/01/02 09:29:53 vote.cpp:33: contestants: a\\x5Cx0A", LineKind::choice, "a\\x5Cx0A"},
      {"2027/01/02 09:29:53 vote.cpp:33: contestants: ", LineKind::choice, ""},
      {"2027/01/02 09:29:53 vote.cpp:33: contestants:", LineKind::choice, ""},
      {"2027/01/02 09:29:53 vote.cpp:33: contestants: apple\r", LineKind::choice, "apple"},
      // Before the format switch a line has no position.
      {"2027/01/02 09:29:53 contestants: apple", LineKind::choice, "apple"},
      {"2027/01/02 09:29:53 starting server...", LineKind::other, ""},
      {"2027/01/02 09:29:53 vote.cpp:33: contestants:apple", LineKind::other, ""},
      {"2027/01/02 09:29:53 vote.cpp:33: contestant: apple", LineKind::other, ""},
      {"2027/01/02 09:29:53 routes.cpp:20: GET / @", LineKind::other, ""},
      {"2027/01/02 09:29:53 server.cpp:127: http: panic serving @: open x: no such file",
       LineKind::failure, ""},
      {"2027/01/02 09:29:53 http: panic serving @: x", LineKind::failure, ""},
      {"2027/01/02 09:29:53 server.cpp:127: http: panic", LineKind::other, ""},
      // Not a position: no line number, or no name.
      {"2027/01/02 09:29:53 vote.cpp: contestants: apple", LineKind::other, ""},
      {"2027/01/02 09:29:53 :33: contestants: apple", LineKind::other, ""},
      {"2027/01/02 09:29:53 vote.cpp:3x: contestants: apple", LineKind::other, ""},
      {"2027/01/02 09:29:53 ", LineKind::other, ""},
      {"", LineKind::notService, ""},
      {"garbage", LineKind::notService, ""},
      {"2027/01/02 09:29:53", LineKind::notService, ""},
      {"2027/01/02 09:29:53vote.cpp:33: contestants: apple", LineKind::notService, ""},
      {"2027-01-02 09:29:53 vote.cpp:33: contestants: apple", LineKind::notService, ""},
      {" 2027/01/02 09:29:53 vote.cpp:33: contestants: apple", LineKind::notService, ""},
      {"2027/01/0x 09:29:53 vote.cpp:33: contestants: apple", LineKind::notService, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The views in the result point into the row's text, which lives in the table for the whole
    // loop. Passing a temporary string here would leave them dangling before the checks below.
    votes::Line got = votes::parseLine(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.value, c.value);
    // No row of this table is a journal line, so notService is the one kind that must come without
    // a stamp; the others all carry the same one.
    EXPECT_EQ(got.stamp, c.kind == LineKind::notService ? "" : "2027/01/02 09:29:53");
  }
}

// journalctl's short formats put a prefix before each of the service's lines; the line after it
// is read as the service's, from the source that the prefix names.
TEST(ParseLine, TheJournalsPrefix) {
  // Each service line in the table repeats this stamp, whatever time form its prefix uses, so one
  // constant serves the check at the end. It also shows that the stamp is taken from the service's
  // line and not from the journal's prefix.
  const std::string own = "2027/01/03 19:15:19 vote.cpp:40: contestants: apple";
  struct Case {
    std::string line;
    LineKind kind;
    // A source can be set even where the kind is notService: a systemd line has a good prefix but
    // no stamp after it. An empty source beside notService means that the prefix itself was not
    // accepted, as with [12x] or a missing space after the colon.
    std::string source, value;
  } cases[] = {
      {"Jan 03 19:15:19 host pairbooth@1[123]: " + own, LineKind::choice, "pairbooth@1", "apple"},
      {"Jan 03 19:15:19 host pairbooth[9]: " + own + "\r", LineKind::choice, "pairbooth", "apple"},
      {"Jan 03 19:15:19 host pairbooth@1[123]: 2027/01/03 19:15:19 vote.cpp:40: contestants: ",
       LineKind::choice, "pairbooth@1", ""},
      {"Jan 03 19:15:19 host pairbooth@1[123]: 2027/01/03 19:15:19 starting server...",
       LineKind::other, "pairbooth@1", ""},
      {"Jan 03 19:15:19 host pairbooth@2[77]: 2027/01/03 19:15:19 server.cpp:127: http: panic "
       "serving @: open /t/vote.html: no such file or directory",
       LineKind::failure, "pairbooth@2", ""},
      // The other short formats: precise, ISO, full, and without the host.
      {"Jan 03 19:15:19.123456 host pairbooth@1[123]: " + own, LineKind::choice, "pairbooth@1",
       "apple"},
      {"2027-01-03T19:15:19+0000 host pairbooth@1[123]: " + own, LineKind::choice, "pairbooth@1",
       "apple"},
      {"Sun 2027-01-03 19:15:19 UTC host pairbooth@1[123]: " + own, LineKind::choice, "pairbooth@1",
       "apple"},
      {"Jan 03 19:15:19 pairbooth@1[123]: " + own, LineKind::choice, "pairbooth@1", "apple"},
      // The prefix ends at its first "]: "; a choice may hold that text, or a prefix of its own.
      {"Jan 03 19:15:19 host pairbooth@1[123]: " + own + "]: x", LineKind::choice, "pairbooth@1",
       "apple]: x"},
      {own + " h p[1]: " + own, LineKind::choice, "", "apple h p[1]: " + own},
      // A line of the journal that is not the service's, and a trace line of a failed request.
      {"Jan 03 19:15:19 host systemd[1]: Started pairbooth@1.service - pairbooth (pairbooth@1).",
       LineKind::notService, "systemd", ""},
      {"Jan 03 19:15:19 host pairbooth@2[77]: #0 indexHandler+0x1f3", LineKind::notService,
       "pairbooth@2", ""},
      {"Jan 03 19:15:19 host pairbooth@2[77]: ", LineKind::notService, "pairbooth@2", ""},
      // No prefix: no process number, a bad one, no identifier, nothing before it.
      {"Jan 03 19:15:19 host pairbooth: " + own, LineKind::notService, "", ""},
      {"Jan 03 19:15:19 host pairbooth[12x]: " + own, LineKind::notService, "", ""},
      {"Jan 03 19:15:19 host pairbooth[]: " + own, LineKind::notService, "", ""},
      {"Jan 03 19:15:19 host [123]: " + own, LineKind::notService, "", ""},
      {"pairbooth@1[123]: " + own, LineKind::notService, "", ""},
      {"Jan 03 19:15:19 host pairbooth@1[123]:" + own, LineKind::notService, "", ""},
      // journalctl's own lines.
      {"-- Boot 0f1e2d3c4b5a69788796a5b4c3d2e1f0 --", LineKind::journal, "", ""},
      {"-- No entries --", LineKind::journal, "", ""},
      {"-- Logs begin at Sun 2027-01-03 10:00:00 UTC, end at Sun 2027-01-03 19:15:19 UTC. --",
       LineKind::journal, "", ""},
      {"-- --", LineKind::notService, "", ""},
      {"-- Boot 0f1e", LineKind::notService, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The row holds a std::string, and the views in the result refer to its buffer, so the row
    // must be taken by reference and not as a temporary.
    votes::Line got = votes::parseLine(c.line);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.source, c.source);
    EXPECT_EQ(got.value, c.value);
    // Both kinds excluded here have no stamp: one lacks it, the other is journalctl's own text. A
    // new kind without a stamp would have to be added to this condition.
    bool service = c.kind != LineKind::notService && c.kind != LineKind::journal;
    EXPECT_EQ(got.stamp, service ? "2027/01/03 19:15:19" : "");
  }
}

// The fruits of the fixtures: plain names, one with a letter outside ASCII, one with a C1
// control and one that is not UTF-8, which the log writes escaped.
const std::vector<std::string> fruits = {"apple",      "banana", "caf\xC3\xA9",
                                         "x\xC2\x85y", "\xFF",   "back\\slash"};

// Takes the raw bytes of a choice and escapes them as the logger does, so tests can name a fruit
// by its real bytes. A test of text that is already escaped has to write the line out by hand, or
// it would be escaped twice.
std::string line(std::string_view value, std::string_view stamp = "2027/01/02 09:29:53") {
  return std::string(stamp) + " vote.cpp:33: contestants: " + logEscape(value);
}

// The expected totals. The votes stand by slot, in the order of the names given to makeCounter, so
// adding a fruit to the list means another number in each row that uses it.
struct Want {
  std::vector<uint64_t> votes;
  uint64_t unknown, empty, skipped;
};

// Leaves names and sources unchecked; tests that care about those compare them on their own.
// EXPECT rather than ASSERT lets one failing row show all of its wrong numbers.
void expectTally(const votes::Tally& t, const Want& w) {
  EXPECT_EQ(t.votes, w.votes);
  EXPECT_EQ(t.unknown, w.unknown);
  EXPECT_EQ(t.empty, w.empty);
  EXPECT_EQ(t.skipped, w.skipped);
}

// Matching is by exact bytes: a capital letter, a trailing space or a trailing line break makes a
// choice unknown. The two rows with x\xC2\x85y show why escapes matter: written straight into the
// log it is the escaped form of a fruit and counts for slot 3, but a visitor who typed those
// backslashes gets them escaped again, and the choice names no fruit.
TEST(CountLine, FruitsOnlyOnceTheEscapesAreUndone) {
  struct Case {
    std::string line;
    Want want;  // after this line alone
  } cases[] = {
      {line("apple"), {{1, 0, 0, 0, 0, 0}, 0, 0, 0}},
      {line("caf\xC3\xA9"), {{0, 0, 1, 0, 0, 0}, 0, 0, 0}},
      {line("x\xC2\x85y"), {{0, 0, 0, 1, 0, 0}, 0, 0, 0}},
      {line("\xFF"), {{0, 0, 0, 0, 1, 0}, 0, 0, 0}},
      {line("back\\slash"), {{0, 0, 0, 0, 0, 1}, 0, 0, 0}},
      // The escaped text as written is no fruit's name.
      {"2027/01/02 09:29:53 vote.cpp:33: contestants: x\\xC2\\x85y", {{0, 0, 0, 1, 0, 0}, 0, 0, 0}},
      {line("x\\xC2\\x85y"), {{0, 0, 0, 0, 0, 0}, 1, 0, 0}},
      {line("\\xFF"), {{0, 0, 0, 0, 0, 0}, 1, 0, 0}},
      {line("Apple"), {{0, 0, 0, 0, 0, 0}, 1, 0, 0}},
      {line("apple "), {{0, 0, 0, 0, 0, 0}, 1, 0, 0}},
      {line("apple\n"), {{0, 0, 0, 0, 0, 0}, 1, 0, 0}},
      {line("\xC2\x85"), {{0, 0, 0, 0, 0, 0}, 1, 0, 0}},
      {line(""), {{0, 0, 0, 0, 0, 0}, 0, 1, 0}},
      {"2027/01/02 09:29:53 routes.cpp:20: GET /favicon.ico @", {{0, 0, 0, 0, 0, 0}, 0, 0, 0}},
      {"apple", {{0, 0, 0, 0, 0, 0}, 0, 0, 1}},
      {"\xFF\xFE\x00\x01", {{0, 0, 0, 0, 0, 0}, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // One line for each counter, so a row's numbers are absolute and don't depend on the rows
    // above it.
    votes::Counter counter = votes::makeCounter(fruits);
    votes::countLine(counter, c.line);
    expectTally(counter.tally, c.want);
  }
}

// A failed request's entry spans lines: its trace follows the stamped line, and those lines
// are the service's, not skipped; the same shapes anywhere else are.
TEST(CountLine, TheTraceOfAFailedRequestIsNotSkipped) {
  // The stamped line that opens a trace. Only after it do lines of the "#N f+0x1" and tab shapes
  // count as part of an entry.
  const std::string panic =
      "2027/01/02 09:29:53 server.cpp:127: http: panic serving @: open /t/vote.html: no such file "
      "or directory";
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // In the second case the choice closes the trace, so the last "#0 f+0x1" is skipped and the
    // count is 1. In the third, "garbage" is skipped but closes nothing, and the tab line after it
    // still belongs to the failure, which again gives 1. An empty line has no trace shape and is
    // skipped too.
    uint64_t skipped;
  } cases[] = {
      {"a trace", {panic, "#0 indexHandler+0x1f3", "\tpairbooth+0x4a2f1", "#1 main+0x10"}, 0},
      {"a trace, then a choice", {panic, "#0 f+0x1", "\tm+0x2", line("apple"), "#0 f+0x1"}, 1},
      {"another line among the trace", {panic, "#0 f+0x1", "garbage", "\tm+0x2"}, 1},
      {"trace shapes without a failure", {line("apple"), "#0 f+0x1", "\tm+0x2"}, 2},
      {"not trace shapes", {panic, "#x", "\t\t", "#", ""}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    votes::Counter counter = votes::makeCounter(fruits);
    // All lines of a case go through the same counter in order, since whether a trace line is
    // skipped depends on the lines before it.
    for (const auto& l : c.lines) votes::countLine(counter, l);
    EXPECT_EQ(counter.tally.skipped, c.skipped);
  }
}

// The journal of several instances, as journalctl -u 'pairbooth*' prints it: their lines
// interleave, each counts for the total and for its instance, and a failed request's trace
// belongs to it across the other instances' lines. Lines without a prefix are one more source.
TEST(CountLine, EachInstanceOfTheJournal) {
  // Two prefixes that differ in instance and process number, put in front of the same kinds of
  // lines, so only the source can tell their traces apart.
  const std::string one = "Jan 03 19:15:19 host pairbooth@1[11]: ";
  const std::string two = "Jan 03 19:15:19 host pairbooth@2[22]: ";
  const std::string panic =
      "2027/01/02 09:29:53 server.cpp:127: http: panic serving @: open /t/vote.html: no such file "
      "or directory";
  const std::vector<std::string> journal = {
      "-- Boot 0f1e2d3c4b5a69788796a5b4c3d2e1f0 --",
      one + line("apple"),
      two + panic,
      one + line("banana"),
      two + "#0 indexHandler+0x1f3",  // the trace of pairbooth@2's failure
      two + "\tpairbooth+0x4a2f1",
      one + "#0 indexHandler+0x1f3",  // pairbooth@1 had no failure: skipped
      "Jan 03 19:15:20 host systemd[1]: Stopping pairbooth@1.service - pairbooth...",
      one + line(""),
      line("apple"),
      line("kiwi"),
      two + line("x\xC2\x85y"),
      "-- No entries --",
  };
  votes::Counter counter = votes::makeCounter(fruits);
  for (const auto& l : journal) votes::countLine(counter, l);
  // Apple has one vote from pairbooth@1 and one from the line without a prefix; banana and the
  // name with the C1 control have one each. Kiwi is the unknown choice. The two skipped lines are
  // the trace line of pairbooth@1, which had no failure, and systemd's message; the two lines that
  // begin with "--" add nothing.
  expectTally(counter.tally, {{2, 1, 0, 1, 0, 0}, 1, 1, 2});
  // SourceTally has no equality operator, which comparing vectors needs, so its fields are copied
  // into a local type that has one.
  struct Source {
    std::string name;
    uint64_t votes, unknown, empty;
    bool operator==(const Source&) const = default;
  };
  std::vector<Source> got;
  for (const auto& s : counter.tally.sources) got.push_back({s.name, s.votes, s.unknown, s.empty});
  // The order is that of first appearance, with pairbooth@2 entered by its failure line before it
  // had any vote. systemd is absent because a source needs a line of the service to be listed. The
  // votes, 2 + 1 + 1, add up to the total of 4.
  EXPECT_EQ(got, (std::vector<Source>{
                     {"pairbooth@1", 2, 0, 1}, {"pairbooth@2", 1, 0, 0}, {"", 1, 1, 0}}));
}

// The third name finds the slot of the first and opens none of its own. A second apple slot would
// shift the numbering and show the fruit twice in the report.
TEST(CountLine, RepeatedNamesCountOnce) {
  votes::Counter counter = votes::makeCounter({"apple", "pear", "apple"});
  votes::countLine(counter, line("apple"));
  EXPECT_EQ(counter.tally.names, (std::vector<std::string>{"apple", "pear"}));
  EXPECT_EQ(counter.tally.votes, (std::vector<uint64_t>{1, 0}));
}

// A line stamped exactly at `since` counts and one stamped exactly at `until` doesn't, so
// neighbouring windows share no line. From 09:29:53 until 10:00, the banana at 09:29:53 is in and
// the empty choice at 10:00:00 is out. A window whose end lies before its start counts no choice.
// The last log line has no stamp to compare, so it is skipped once in every window.
TEST(CountLine, SinceIsInclusiveUntilExclusive) {
  const std::vector<std::string> log = {
      line("apple", "2027/01/01 23:59:59"),  line("apple", "2027/01/02 00:00:00"),
      line("banana", "2027/01/02 09:29:53"), line("", "2027/01/02 10:00:00"),
      line("nope", "2027/01/02 12:00:00"),   line("banana", "2027/01/03 00:00:00"),
      "not a line of the service",
  };
  struct Case {
    std::string_view since, until;
    Want want;
  } cases[] = {
      {"", "", {{2, 2, 0, 0, 0, 0}, 1, 1, 1}},
      {"2027-01-02", "", {{1, 2, 0, 0, 0, 0}, 1, 1, 1}},
      {"", "2027-01-02", {{1, 0, 0, 0, 0, 0}, 0, 0, 1}},
      {"2027-01-02", "2027-01-03", {{1, 1, 0, 0, 0, 0}, 1, 1, 1}},
      {"2027/01/02 09:29:53", "2027-01-02 10:00", {{0, 1, 0, 0, 0, 0}, 0, 0, 1}},
      {"2027-01-02 09:29:54", "2027-01-02 10:00:01", {{0, 0, 0, 0, 0, 0}, 0, 1, 1}},
      {"2027-01-03", "2027-01-02", {{0, 0, 0, 0, 0, 0}, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.since) + " .. " + std::string(c.until));
    // An empty text in the row leaves the bound unset. It must not reach parseTime, which refuses
    // an empty string.
    std::optional<votes::Stamp> since, until;
    if (!c.since.empty()) since = votes::parseTime(c.since);
    if (!c.until.empty()) until = votes::parseTime(c.until);
    votes::Counter counter = votes::makeCounter(fruits, since, until);
    for (const auto& l : log) votes::countLine(counter, l);
    expectTally(counter.tally, c.want);
  }
}

// Counts `text` through a real file descriptor, so the reading and the joining of blocks are
// exercised and not just the line logic. The block size is the caller's, and the result is a copy
// of the tally that outlives the counter.
votes::Tally countText(const std::vector<std::string>& names, const std::string& text,
                       size_t blockSize) {
  testkit::TempDir dir;
  testkit::writeFile(dir / "log", text);
  int fd = ::open((dir / "log").c_str(), O_RDONLY | O_CLOEXEC);
  votes::Counter counter = votes::makeCounter(names);
  votes::countFd(counter, fd, blockSize);
  ::close(fd);
  return counter.tally;
}

// However the blocks cut the lines, each line counts once and as itself: lines that cross
// blocks, lines longer than the whole buffer (judged by their head, the rest dropped up to the
// line break), a name longer than the usual buffer, line ends with a carriage return, and a last
// line without a line break.
TEST(CountFd, EveryBlockSizeCountsTheSame) {
  // Longer than most of the block sizes tried below, so its votes are found only if the buffer
  // grows to suit the longest name. One of its lines also carries a 293-byte journal prefix, so
  // room for the name and the service's own text alone would not be enough.
  const std::string longName(3000, 'L');
  std::vector<std::string> names = fruits;
  names.push_back(longName);
  std::string text;
  std::vector<std::string> lines = {
      line("apple"),
      line(""),
      line("banana") + "\r",
      "Jan 02 09:29:53 host pairbooth@1[7]: " + line("banana"),
      "Jan 02 09:29:53 " + std::string(253, 'h') + " pairbooth@12[1234567]: " + line(longName),
      "-- Boot 0f1e2d3c4b5a69788796a5b4c3d2e1f0 --",
      line(longName),
      line(longName + "!"),
      line("\xFF"),
      "2027/01/02 09:29:53 store.cpp:9: seeding fruits (haha)...",
      "garbage " + std::string(30000, 'g'),
      line(std::string(30000, '\x01')),  // logged as 120000 bytes
      line("x\xC2\x85y"),
      "",
      line("apple" + std::string(20000, ' ')),
      line("caf\xC3\xA9"),
  };
  // The empty entry becomes an empty line in the file, which is one of the two skipped; the long
  // garbage line is the other.
  for (const auto& l : lines) text += l + "\n";
  text += line("apple");  // no line break at the end
  // Apple has its first line and the unfinished last one, banana the line with a carriage return
  // and one from the journal, and the long name one with a prefix and one without. The three
  // unknown choices are the long name with "!", the run of control bytes, and apple with 20000
  // spaces, whose head alone must not pass for apple.
  Want want = {{2, 2, 1, 1, 1, 0, 2}, 3, 1, 2};
  // The small sizes put cuts at nearly every place in a line, inside stamps, escapes and line
  // ends. The largest holds the whole text, so it gives the result without any cut for the others
  // to match.
  for (size_t block : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{4096},
                       size_t{65536}, size_t{1} << 20}) {
    SCOPED_TRACE(block);
    expectTally(countText(names, text, block), want);
  }
  // With a short name list the buffer is smaller than the long lines.
  Want few = {{2, 2}, 8, 1, 2};
  // With two names known, five more choices turn unknown: two for the long name and one each for
  // the other three fruits that had votes. Together with the three from before that makes 8, while
  // empty and skipped lines stay as they were.
  for (size_t block : {size_t{1}, size_t{5}, size_t{1000}, size_t{1} << 20}) {
    SCOPED_TRACE(block);
    expectTally(countText({"apple", "banana"}, text, block), few);
  }
}

TEST(CountFd, ReadFailureIsRaised) {
  testkit::TempDir dir;
  // A directory can be opened for reading, but read() on it fails with EISDIR on Linux, which
  // gives a dependable read error without a broken disk or a closed descriptor.
  int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  votes::Counter counter = votes::makeCounter(fruits);
  EXPECT_EQ(testkit::failure([&] { votes::countFd(counter, fd); }), "is a directory");
  ::close(fd);
}

// Builds a tally without counting. `v` must be as long as `names`, since the reports pair them by
// position; the sources stay empty until a test sets them.
votes::Tally tallyOf(std::vector<std::string> names, std::vector<uint64_t> v, uint64_t unknown,
                     uint64_t empty, uint64_t skipped) {
  return votes::Tally{std::move(names), std::move(v), unknown, empty, skipped, {}};
}

TEST(Report, TableMostVotesFirstTiesByName) {
  votes::Tally t = tallyOf({"pear", "apple", "kiwi", "banana", "caf\xC3\xA9", "\xFFx\x1B[2J"},
                           {3, 5, 0, 3, 1, 0}, 2, 4, 1);
  // Shares are taken from the 12 votes for fruits alone, without unknown or empty choices: 5 of 12
  // is 41.7%. Bars are scaled to the leader, so 3 votes get 3 * 40 / 5 = 24 marks. The name column
  // is as wide as the longest name after escaping, 12 characters here, and the two-byte letter in
  // the fifth row takes one column, so padding by bytes would shift its number.
  EXPECT_EQ(votes::table(t),
            "fruit         votes   share\n"
            "apple             5   41.7%  ########################################\n"
            "banana            3   25.0%  ########################\n"
            "pear              3   25.0%  ########################\n"
            "caf\xC3\xA9              1    8.3%  ########\n"
            "kiwi              0    0.0%\n"
            "\\xFFx\\x1B[2J      0    0.0%\n"
            "\n"
            "votes for fruits: 12\n"
            "not a fruit:      2\n"
            "empty choices:    4\n"
            "lines skipped:    1\n");
  // A fruit with a vote gets one mark at least; without votes no share can be given.
  EXPECT_EQ(votes::table(tallyOf({"a", "b"}, {1000, 1}, 0, 0, 0)),
            "fruit  votes   share\n"
            "a       1000   99.9%  ########################################\n"
            "b          1    0.1%  #\n"
            "\n"
            "votes for fruits: 1001\n"
            "not a fruit:      0\n"
            "empty choices:    0\n"
            "lines skipped:    0\n");
  // Seven unknown choices don't make a total for the shares: with no vote for a fruit the divisor
  // would be zero, so a dash stands in place of the percentage and no bar is drawn.
  EXPECT_EQ(votes::table(tallyOf({"a"}, {0}, 7, 0, 0)),
            "fruit  votes   share\n"
            "a          0       -\n"
            "\n"
            "votes for fruits: 0\n"
            "not a fruit:      7\n"
            "empty choices:    0\n"
            "lines skipped:    0\n");
}

// The rows follow the table's order, ties by name included, so the name with the quote comes
// before pear. That quote must be escaped or it would end the string early.
TEST(Report, JsonObject) {
  votes::Tally t = tallyOf({"pear", "apple", "ki\"wi"}, {3, 5, 3}, 2, 4, 0);
  EXPECT_EQ(votes::json(t),
            "{\"fruits\": [{\"name\": \"apple\", \"votes\": 5}, {\"name\": \"ki\\\"wi\", "
            "\"votes\": 3}, {\"name\": \"pear\", \"votes\": 3}], \"unknown\": 2, \"empty\": 4, "
            "\"skipped\": 0}\n");
  EXPECT_EQ(votes::json(tallyOf({}, {}, 0, 1, 2)),
            "{\"fruits\": [], \"unknown\": 0, \"empty\": 1, \"skipped\": 2}\n");
}

TEST(Report, JsonStrings) {
  struct Case {
    // The row with a zero byte gives its length, because a string made from a plain literal would
    // stop at that byte. Replacement goes by byte and not by sequence: a three-byte character cut
    // after two bytes gives two U+FFFD, and an encoded surrogate (ED A0 80) gives three. U+009F is
    // the last C1 control and is escaped, while U+00A0 right after it is kept.
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"apple", "\"apple\""},
      {"a\"b\\c/d", "\"a\\\"b\\\\c/d\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string("\0\x01\x1F\x7F", 4), "\"\\u0000\\u0001\\u001f\\u007f\""},
      {"caf\xC3\xA9 \xE6\x9E\x9C \xF0\x9F\x8D\x8E",
       "\"caf\xC3\xA9 \xE6\x9E\x9C \xF0\x9F\x8D\x8E\""},
      {"\xC2\x85|\xC2\x9F|\xC2\xA0", "\"\\u0085|\\u009f|\xC2\xA0\""},
      {"\xFF", "\"\\ufffd\""},
      {"a\xE2\x82", "\"a\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(votes::jsonString(c.in), c.want) << c.in;
}

// Plain byte order would put pairbooth@10 before pairbooth@2. web@01 and web@1 have the same
// number, so the expected list also fixes how such a tie is settled; otherwise their order could
// change between runs of the report.
TEST(Report, SourcesInTheirNamesOrderNumbersByValue) {
  votes::Tally t;
  for (const char* name :
       {"pairbooth@10", "", "pairbooth@2", "web@1", "pairbooth", "web@01", "pairbooth@1", "a9b"})
    t.sources.push_back({name});
  std::vector<std::string> got;
  // sourceOrder gives slots and leaves the tally as it is, so the names are looked up through
  // them.
  for (size_t i : votes::sourceOrder(t)) got.push_back(t.sources[i].name);
  EXPECT_EQ(got, (std::vector<std::string>{"a9b", "pairbooth", "pairbooth@1", "pairbooth@2",
                                           "pairbooth@10", "web@01", "web@1", ""}));
}

TEST(Report, PerInstance) {
  votes::Tally t = tallyOf({"apple", "kiwi"}, {5, 3}, 2, 4, 1);
  // Set out of order on purpose, with the unnamed source first. The numbers add up to the totals
  // above: 1 + 3 + 4 = 8 votes, 2 unknown and 4 empty.
  t.sources = {{"", 1, 0, 0}, {"pairbooth@2", 3, 1, 4}, {"pairbooth@1\x1B[2J", 4, 1, 0}};
  EXPECT_EQ(votes::table(t, true),
            "fruit  votes   share\n"
            "apple      5   62.5%  ########################################\n"
            "kiwi       3   37.5%  ########################\n"
            "\n"
            "votes for fruits: 8\n"
            "not a fruit:      2\n"
            "empty choices:    4\n"
            "lines skipped:    1\n"
            "\n"
            "instance            votes  not a fruit  empty choices\n"
            "pairbooth@1\\x1B[2J      4            1              0\n"
            "pairbooth@2             3            1              4\n"
            "(no prefix)             1            0              0\n");
  EXPECT_EQ(
      votes::json(t, true),
      "{\"fruits\": [{\"name\": \"apple\", \"votes\": 5}, {\"name\": \"kiwi\", \"votes\": 3}], "
      "\"unknown\": 2, \"empty\": 4, \"skipped\": 1, \"instances\": ["
      "{\"name\": \"pairbooth@1\\u001b[2J\", \"votes\": 4, \"unknown\": 1, \"empty\": 0}, "
      "{\"name\": \"pairbooth@2\", \"votes\": 3, \"unknown\": 1, \"empty\": 4}, "
      "{\"name\": null, \"votes\": 1, \"unknown\": 0, \"empty\": 0}]}\n");
  // Without sources, the heading alone and an empty list.
  votes::Tally none = tallyOf({"apple"}, {0}, 0, 0, 3);
  // Only the end is compared, since the fruit rows are covered elsewhere. With no names to fit,
  // the first column is as wide as its heading.
  EXPECT_TRUE(
      votes::table(none, true)
          .ends_with("lines skipped:    3\n\ninstance  votes  not a fruit  empty choices\n"));
  EXPECT_EQ(votes::json(none, true),
            "{\"fruits\": [{\"name\": \"apple\", \"votes\": 0}], \"unknown\": 0, \"empty\": 0, "
            "\"skipped\": 3, \"instances\": []}\n");
}

// A repeated option takes its last value, so /y.db wins over /x.db. Asking for help or the version
// ends the matter at once, even with an unknown option after it. A lone "-" is a file, and after
// "--" so is anything that looks like an option. Refused options are escaped in the message,
// because it goes to a terminal.
TEST(Options, SyntaxAndRefusals) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;  // a summary of the options, or the refusal
  } cases[] = {
      {{}, "db=/tmp/pairbooth.db since= until= json=0 files="},
      {{"--json", "a.log", "-", "b.log"},
       "db=/tmp/pairbooth.db since= until= json=1 files=a.log,-,b.log"},
      {{"a.log", "--database-path", "/var/x.db", "--json"},
       "db=/var/x.db since= until= json=1 files=a.log"},
      {{"-database-path=/x.db", "--database-path=/y.db"}, "db=/y.db since= until= json=0 files="},
      {{"--since", "2027-01-02", "--until=2027/01/03 10:00:00"},
       "db=/tmp/pairbooth.db since=2027/01/02 00:00:00 until=2027/01/03 10:00:00 json=0 files="},
      {{"--", "--json", "-x"}, "db=/tmp/pairbooth.db since= until= json=0 files=--json,-x"},
      {{"--per-instance", "--json", "a.log"},
       "db=/tmp/pairbooth.db since= until= json=1 per=1 files=a.log"},
      {{"--help", "--bogus"}, "help"},
      {{"--version", "--bogus"}, "version"},
      {{"-version"}, "version"},
      {{"--per-instance=no"}, "option --per-instance takes no value"},
      {{"-h"}, "help"},
      {{"--bogus"}, "unknown option: --bogus"},
      {{"-j"}, "unknown option: -j"},
      {{"--json=1"}, "option --json takes no value"},
      {{"--since"}, "option --since needs a value"},
      {{"--database-path="}, "option --database-path needs a path"},
      {{"--until", "noon"},
       "option --until: invalid time \"noon\": want YYYY-MM-DD, YYYY-MM-DD HH:MM, "
       "YYYY-MM-DD HH:MM:SS or YYYY/MM/DD HH:MM:SS"},
      {{"--x\x1B[2J"}, "unknown option: --x\\x1B[2J"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      votes::Options o = votes::parseOptions(c.args);
      if (o.help) {
        got = "help";
      } else if (o.version) {
        got = "version";
      } else {
        std::string files;
        for (auto& f : o.files) files += (files.empty() ? "" : ",") + f;
        // The instance flag is written only when set, so rows that don't concern it need not
        // mention it; the other options appear in every summary and so show their defaults.
        got = "db=" + o.databasePath + " since=" + (o.since ? str(*o.since) : "") +
              " until=" + (o.until ? str(*o.until) : "") + " json=" + (o.json ? "1" : "0") +
              (o.perInstance ? " per=1" : "") + " files=" + files;
      }
    } catch (const votes::UsageError& e) {
      // Only UsageError is turned into text. A bad time must therefore arrive as one, with the
      // option's name in front; a bare std::invalid_argument from parseTime would leave the loop
      // and fail the test.
      got = e.what();
    }
    // The first argument is printed to find the failing row, and the empty command line, which has
    // none, needs the guard.
    EXPECT_EQ(got, c.want) << (c.args.empty() ? "" : c.args[0]);
  }
}

}  // namespace
