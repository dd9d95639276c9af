// Counting the vote page's choices in the service's log: pure functions over bytes, and the one
// loop that reads a log file through them. pairbooth-votes (main.cpp) is their only user.
//
// A log line of the service starts with its local time stamp, "YYYY/MM/DD HH:MM:SS " (see
// lib/log), then, in the positioned format, the short source name and line ("vote.cpp:33: "),
// then the message. The vote page's message is "contestants:", one space and the visitor's
// choice as the logger escapes outside text; an empty choice (a page view without one) leaves
// the value empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace votes {

// A local time as the log writes it, "YYYY/MM/DD HH:MM:SS": fixed width, so that two stamps
// compare as their bytes do, in time order.
using Stamp = std::array<char, 19>;

// Reads a time given on the command line: "YYYY/MM/DD HH:MM:SS" as the log writes it, or
// "YYYY-MM-DD", "YYYY-MM-DD HH:MM" and "YYYY-MM-DD HH:MM:SS" (a "T" may stand for the space;
// missing parts are zero). Throws std::invalid_argument for anything else, a date that does
// not exist (2027-02-29) included. Pure.
Stamp parseTime(std::string_view text);

// What one line is.
enum class LineKind {
  notService,  // no log line of the service: no time stamp where it must be
  other,       // a line of the service with some other message
  choice,      // a "contestants:" line; `value` is its choice, still escaped
  failure,     // "http: panic serving ...": a failed request, whose trace lines follow it
};

struct Line {
  LineKind kind = LineKind::notService;
  std::string_view stamp;  // the 19 bytes of the time stamp, unless notService
  std::string_view value;  // the escaped choice of a choice line; empty for an empty choice
};

// Reads one line, without its line break (one carriage return at its end is dropped). The
// views point into `line`. Pure.
Line parseLine(std::string_view line);

// Whether a line that is no log line of its own has the shape of a line of a failed request's
// trace: "#N function+0xOFF" or a tab and "module+0xOFF". Pure.
bool traceLine(std::string_view line);

// The counts, as the report shows them: `votes[i]` belongs to `names[i]`.
struct Tally {
  std::vector<std::string> names;  // the fruits of the table, in the order given
  std::vector<uint64_t> votes;
  uint64_t unknown = 0;  // choices that name no fruit
  uint64_t empty = 0;    // empty choices: page views without one
  uint64_t skipped = 0;  // lines that are no log line of the service (nor part of one)
};

// Heterogeneous lookup, so that a line's value finds its fruit without a copy.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The state of one count over any number of logs. Owned by its caller; one thread.
struct Counter {
  Tally tally;
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index;  // name -> slot
  size_t longestName = 0;
  std::optional<Stamp> since, until;  // the lines counted: since <= stamp < until
  std::string unescaped;              // a choice with escapes, read back; reused line to line
  bool inTrace = false;               // after a failed request's line, until the next stamp
};

// A counter for the fruits `names` (repeats count once), over lines whose stamps fall in
// [since, until) where given.
Counter makeCounter(const std::vector<std::string>& names, std::optional<Stamp> since = {},
                    std::optional<Stamp> until = {});

// Counts one line, without its line break. The trace lines that follow a failed request's line
// belong to that entry and are not skipped. No allocation unless a choice with escapes is longer
// than every one before it.
void countLine(Counter& c, std::string_view line);

// Counts every line that `fd` gives until its end, reading blocks of `blockSize` bytes (more
// when the longest name needs it); a last line without a line break counts too. A line longer
// than the block is judged by its head: a choice that long names no fruit. Throws
// std::runtime_error("read: REASON") when reading fails.
void countFd(Counter& c, int fd, size_t blockSize = size_t{1} << 20);

// The report's rows: slots of `t` ordered by votes, most first, then by name (byte order).
std::vector<size_t> ranking(const Tally& t);

// The report for a terminal: one row per fruit (name, votes, share of the fruits' votes, and a
// bar of "#" scaled so that the most votes get 40), then the totals. Names appear as the log
// writes outside text, so that none can send the terminal its controls.
std::string table(const Tally& t);

// The report as one JSON object and a line break:
// {"fruits": [{"name": "apple", "votes": 5}, ...], "unknown": 2, "empty": 4, "skipped": 0}
std::string json(const Tally& t);

// A JSON string literal of the bytes: the quote, the backslash and the controls escaped (C1
// controls and U+007F too, as \u00XX), each byte that is not part of well-formed UTF-8 given
// as U+FFFD, which JSON text cannot do without.
std::string jsonString(std::string_view bytes);

// The command line: pairbooth-votes [--database-path PATH] [--since TIME] [--until TIME]
// [--json] [FILE...].
struct Options {
  std::string databasePath = "/tmp/pairbooth.db";  // the service's own default
  std::optional<Stamp> since, until;
  bool json = false;
  bool help = false;
  std::vector<std::string> files;  // none: standard input; "-" is standard input too
};

// A command line that cannot be used; its message goes above the usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the arguments after the program path. Options take one or two dashes, their value after
// "=" or as the next argument, and may stand among the files; "--" ends them. "-h" and
// "--help" ask for the usage text. Throws UsageError. Pure.
Options parseOptions(const std::vector<std::string_view>& args);

extern const std::string_view usage;

}  // namespace votes
