// Counting the vote page's choices in the service's log: pure functions over bytes, and the one
// loop that reads a log file through them. pairbooth-votes (main.cpp) is their only user.
//
// A log line of the service starts with its local time stamp, "YYYY/MM/DD HH:MM:SS " (see
// lib/log), then, in the positioned format, the short source name and line ("vote.cpp:33: "),
// then the message. The vote page's message is "contestants:", one space and the visitor's
// choice as the logger escapes outside text; an empty choice (a page view without one) leaves
// the value empty.
//
// Under systemd the log is the journal, and journalctl's default output puts its own prefix in
// front of each of the service's lines: "MON DD HH:MM:SS HOST IDENT[PID]: ", where IDENT names
// the unit ("pairbooth", "pairbooth@1"). Such a line is read as the line after its prefix, from
// the source IDENT; a line without a prefix (the raw log, or journalctl -o cat) is from the one
// unnamed source. journalctl's own lines ("-- Boot ... --", "-- No entries --") are neither.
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
  journal,     // a line of journalctl's own, such as "-- Boot 0123... --"
};

struct Line {
  LineKind kind = LineKind::notService;
  std::string_view source;  // IDENT of the journal's prefix; empty for a line without one
  std::string_view own;     // the line after the journal's prefix (all of it without one)
  std::string_view stamp;   // the 19 bytes of the time stamp, unless notService or journal
  std::string_view value;   // the escaped choice of a choice line; empty for an empty choice
};

// Reads one line, without its line break (one carriage return at its end is dropped). The
// views point into `line`. Pure.
Line parseLine(std::string_view line);

// The journal's prefix of a line, "... IDENT[PID]: " as journalctl's short formats write it
// (any time and host before IDENT): gives IDENT and sets `own` to the text after the prefix,
// or gives an empty view and leaves `own` alone when the line has no such prefix. Pure.
std::string_view journalPrefix(std::string_view line, std::string_view& own);

// Whether a line that is no log line of its own has the shape of a line of a failed request's
// trace: "#N function+0xOFF" or a tab and "module+0xOFF". Pure.
bool traceLine(std::string_view line);

// The counts of one source of lines: an instance by the IDENT of the journal's prefix, or the
// lines without a prefix.
struct SourceTally {
  std::string name;    // IDENT as the journal wrote it; empty for the unnamed source
  uint64_t votes = 0;  // choices that name a fruit
  uint64_t unknown = 0;
  uint64_t empty = 0;
};

// The counts, as the report shows them: `votes[i]` belongs to `names[i]`.
struct Tally {
  std::vector<std::string> names;  // the fruits of the table, in the order given
  std::vector<uint64_t> votes;
  uint64_t unknown = 0;              // choices that name no fruit
  uint64_t empty = 0;                // empty choices: page views without one
  uint64_t skipped = 0;              // lines that are no log line of the service (nor part of one)
  std::vector<SourceTally> sources;  // each source with a line of the service, as first met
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
  // Source name -> slot in tally.sources; the unnamed source is the empty name.
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> sourceIndex;
  // By source slot: after that source's failed request's line, until its next stamped line.
  std::vector<char> inTrace;
};

// A counter for the fruits `names` (repeats count once), over lines whose stamps fall in
// [since, until) where given.
Counter makeCounter(const std::vector<std::string>& names, std::optional<Stamp> since = {},
                    std::optional<Stamp> until = {});

// Counts one line, without its line break, for the total and for its source. The trace lines
// that follow a failed request's line from the same source belong to that entry and are not
// skipped; journalctl's own lines are not skipped either. No allocation unless a choice with
// escapes is longer than every one before it, or its source is new.
void countLine(Counter& c, std::string_view line);

// Counts every line that `fd` gives until its end, reading blocks of `blockSize` bytes (more
// when the longest name needs it); a last line without a line break counts too. A line longer
// than the block is judged by its head: a choice that long names no fruit. Throws
// std::runtime_error("read: REASON") when reading fails.
void countFd(Counter& c, int fd, size_t blockSize = size_t{1} << 20);

// The report's rows: slots of `t` ordered by votes, most first, then by name (byte order).
std::vector<size_t> ranking(const Tally& t);

// The sources of `t` in the order the report lists them: by name, a run of digits compared as
// its number (pairbooth@2 before pairbooth@10), the unnamed source last.
std::vector<size_t> sourceOrder(const Tally& t);

// The report for a terminal: one row per fruit (name, votes, share of the fruits' votes, and a
// bar of "#" scaled so that the most votes get 40), then the totals; with perSource, then one
// row per source ("(no prefix)" for the unnamed one) with its votes for fruits, choices that
// name no fruit and empty choices. Names appear as the log writes outside text, so that none
// can send the terminal its controls.
std::string table(const Tally& t, bool perSource = false);

// The report as one JSON object and a line break:
// {"fruits": [{"name": "apple", "votes": 5}, ...], "unknown": 2, "empty": 4, "skipped": 0}
// With perSource, "instances" follows "skipped": [{"name": "pairbooth@1", "votes": 5,
// "unknown": 1, "empty": 2}, ...], in sourceOrder, the unnamed source with "name": null.
std::string json(const Tally& t, bool perSource = false);

// A JSON string literal of the bytes: the quote, the backslash and the controls escaped (C1
// controls and U+007F too, as \u00XX), each byte that is not part of well-formed UTF-8 given
// as U+FFFD, which JSON text cannot do without.
std::string jsonString(std::string_view bytes);

// The command line: pairbooth-votes [--database-path PATH] [--since TIME] [--until TIME]
// [--per-instance] [--json] [FILE...].
struct Options {
  std::string databasePath = "/tmp/pairbooth.db";  // the service's own default
  std::optional<Stamp> since, until;
  bool perInstance = false;
  bool json = false;
  bool help = false;
  bool version = false;
  std::vector<std::string> files;  // none: standard input; "-" is standard input too
};

// A command line that cannot be used; its message goes above the usage text.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the arguments after the program path. Options take one or two dashes, their value after
// "=" or as the next argument, and may stand among the files; "--" ends them. "-h" and
// "--help" ask for the usage text, "--version" for the version. Throws UsageError. Pure.
Options parseOptions(const std::vector<std::string_view>& args);

extern const std::string_view usage;

}  // namespace votes
